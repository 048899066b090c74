#pragma once
// Small scope and copy helpers shared by the component and the protocol bases.

#include <cstddef>
#include <span>
#include <string>

namespace qvt::detail {

/// Clears a flag when the scope ends, also by an exception.
class TFlagReset {
public:
    explicit TFlagReset(bool& flag) : FFlag(flag) {}
    ~TFlagReset() { FFlag = false; }
    TFlagReset(const TFlagReset&) = delete;
    TFlagReset& operator=(const TFlagReset&) = delete;

private:
    bool& FFlag;
};

/// The bytes of `stream` as a text of the same length.
inline std::string CopyBytes(std::span<const std::byte> stream) {
    return std::string(reinterpret_cast<const char*>(stream.data()), stream.size());
}

}  // namespace qvt::detail
