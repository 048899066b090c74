/*
 * Gives a TLS session two memory buffers in place of a socket.
 */
#include "tls/qvtSSL_MemoryBIO.h"

#include <openssl/bio.h>

#include <new>

namespace qvt {

TSSLMemoryBIOs AttachMemoryBIOs(SSL* ssl) {
    TSSLMemoryBIOs bios{BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem())};
    if (!bios.In || !bios.Out) {
        // BIO_free accepts null, so whichever buffer was made is freed.
        BIO_free(bios.In);
        BIO_free(bios.Out);
        throw std::bad_alloc();
    }
    BIO_set_mem_eof_return(bios.In, -1);
    SSL_set_bio(ssl, bios.In, bios.Out);
    return bios;
}

}  // namespace qvt
