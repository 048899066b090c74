// Reads arbitrary bytes as a certificate, PEM or DER. Bytes that hold one
// must give the full set of display lines, each fingerprint in its form.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "tls/qvtIdSSLX509.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto info = qvt::TIdX509Info::FromBytes(std::as_bytes(std::span(data, size)));
    if (!info) return 0;
    if (info->DisplayText().size() != 13) std::abort();
    // Every certificate has a SHA-256 digest: 32 bytes as "xx" joined by ":".
    if (info->Fingerprints.SHA256.size() != 32 * 3 - 1) std::abort();
    return 0;
}
