#include "server/qvtWebSocket_Server_MonitorRequest.h"

#include <string_view>

#include <openssl/crypto.h>

namespace qvt::detail {

bool IsMonitorRequest(const std::vector<std::string>& aLines, const std::string& aSecret,
                      bool aUnderPath) {
    if (aSecret.empty() || aLines.empty()) return false;
    // The request target alone, compared byte for byte: only our own client
    // knows the secret, and nothing else may pass for it.
    const std::string& line = aLines.front();
    const std::size_t start = line.find(' ');
    if (start == std::string::npos) return false;
    const std::size_t end = line.find(' ', start + 1);
    std::string_view target =
        std::string_view(line).substr(start + 1, end == std::string::npos ? end : end - start - 1);
    const std::string expected = "/" + aSecret;
    if (aUnderPath && target.size() > expected.size()) {
        target = target.substr(target.size() - expected.size());
    }
    return target.size() == expected.size() &&
           CRYPTO_memcmp(target.data(), expected.data(), expected.size()) == 0;
}

}  // namespace qvt::detail
