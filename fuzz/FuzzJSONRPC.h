#pragma once
// Reading a JSON-RPC message in the fuzz targets of the protocols built on
// it: hostile text may fail only with the two documented errors.

#include <cstdlib>
#include <functional>

#include "core/codec/qvtWebSocket_Exception.h"
#include "protocols/codec/qvtWebSocket_JSONRPC.h"

namespace qvt::detail {

/// Reads `root` into `fields`; false when it fails with one of the documented
/// errors (any other exception escapes and ends the run).
inline bool FuzzReadJSONRPC(const IqvtJSON& root, TJSONRPCFields& fields,
                            const std::function<void()>& decodeParams) {
    try {
        ReadJSONRPC(root, fields, decodeParams);
    } catch (const TqvtWSException&) {
        return false;
    } catch (const EConvertError&) {
        return false;
    }
    return true;
}

/// Reads a message this side wrote: it may not fail on "jsonrpc" (that member
/// comes first, so later damage from raw values cannot hide it).
inline void FuzzReadBackJSONRPC(const IqvtJSON& root, TJSONRPCFields& fields) {
    try {
        ReadJSONRPC(root, fields, nullptr);
    } catch (const TqvtWSException&) {
        std::abort();
    } catch (const EConvertError&) {
    }
}

}  // namespace qvt::detail
