// How both server lines tell the self-monitor's request from any other.
#pragma once

#include <string>
#include <vector>

namespace qvt::detail {

/**
 * Whether a first request asks for the monitor secret: its target is exactly
 * "/" + secret, or with `aUnderPath` ends with "/" + secret (the target of a
 * binding's path). Compared in constant time; never without a secret.
 */
[[nodiscard]] bool IsMonitorRequest(const std::vector<std::string>& aLines,
                                    const std::string& aSecret, bool aUnderPath);

}  // namespace qvt::detail
