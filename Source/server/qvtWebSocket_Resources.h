// The files under resources/, compiled into the library by
// cmake/QvtEmbedResources.cmake, which also states how a file's resource name
// is made from its file name.
#pragma once

#include <optional>
#include <string_view>

namespace qvt::detail {

/**
 * The bytes of the embedded resource `name`, compared without regard to
 * ASCII case, or nothing when there is none. The view points into static
 * storage and stays valid for the life of the program; any thread may call.
 */
[[nodiscard]] std::optional<std::string_view> FindEmbeddedResource(std::string_view name);

}  // namespace qvt::detail
