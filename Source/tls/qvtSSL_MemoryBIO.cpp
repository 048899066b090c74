#include "tls/qvtSSL_MemoryBIO.h"

#include <openssl/bio.h>

#include <new>

namespace qvt {

TSSLMemoryBIOs AttachMemoryBIOs(SSL* ssl) {
    TSSLMemoryBIOs bios{BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem())};
    if (!bios.In || !bios.Out) {
        BIO_free(bios.In);
        BIO_free(bios.Out);
        throw std::bad_alloc();
    }
    BIO_set_mem_eof_return(bios.In, -1);
    SSL_set_bio(ssl, bios.In, bios.Out);
    return bios;
}

bool DrainMemoryBIO(BIO* bio, std::vector<std::byte>& out) {
    for (;;) {
        const std::size_t pending = BIO_ctrl_pending(bio);
        if (pending == 0) return true;
        const std::size_t at = out.size();
        out.resize(at + pending);
        const int result = BIO_read(bio, out.data() + at, static_cast<int>(pending));
        if (result <= 0) {
            out.resize(at);
            return false;
        }
        out.resize(at + static_cast<std::size_t>(result));
    }
}

}  // namespace qvt
