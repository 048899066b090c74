// Memory buffers in place of a socket under a TLS session, for callers that
// move the ciphertext themselves.
#pragma once

#include <openssl/ssl.h>

namespace qvt {

/// The two buffers of a session: ciphertext received goes into `In`,
/// ciphertext the session made waits in `Out`.
struct TSSLMemoryBIOs {
    BIO* In = nullptr;
    BIO* Out = nullptr;
};

/// Attaches two new memory buffers to `ssl`, which owns them from then on. A
/// dry `In` asks to be retried instead of ending. Raises `std::bad_alloc` when
/// either cannot be made (the session is then left as it was).
[[nodiscard]] TSSLMemoryBIOs AttachMemoryBIOs(SSL* ssl);

}  // namespace qvt
