// Reads one certificate-store file: the first byte gives the length of the
// password that follows it, the rest is the file. Whatever is read must be
// a certificate, with a key only when the key belongs to it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "FuzzChunks.h"
#include "tls/qvtSSPI_StoreFile.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace qvt::detail;
    if (size == 0) return 0;
    const std::size_t passwordSize = std::min<std::size_t>(data[0] % 16, size - 1);
    const std::string_view password(reinterpret_cast<const char*>(data + 1), passwordSize);
    const std::string_view file(reinterpret_cast<const char*>(data + 1 + passwordSize),
                                size - 1 - passwordSize);
    for (const qvt::sspi::TStoreEntry& entry : qvt::sspi::ReadStoreFile(file, password)) {
        FuzzCheck(entry.Cert != nullptr);
        FuzzCheck(!entry.Key || X509_check_private_key(entry.Cert.get(), entry.Key.get()) == 1);
        for (const qvt::sspi::TX509Ptr& other : entry.Others)
            FuzzCheck(other != entry.Cert);
    }
    return 0;
}
