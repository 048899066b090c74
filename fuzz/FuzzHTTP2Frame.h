#pragma once
// Reading one frame that the HTTP/2 reading front handed out into a fresh
// frame object, as the engine would, in the fuzz targets that take frames
// from it.

#include <memory>
#include <stdexcept>
#include <string_view>

#include "FuzzChunks.h"
#include "http2/codec/qvtHTTP2_Frame.h"
#include "http2/codec/qvtHTTP2_FrameReader.h"
#include "http2/codec/qvtHTTP2_HPACK.h"

namespace qvt::detail {

/// A fresh frame object for `header` that has read `payload`; null when the
/// frame classes refused the payload (their checks are not ours to judge).
inline std::unique_ptr<TqvtHTTP2_Frame_Base> FuzzReadFrame(const TH2FrameHeader& header,
                                                           std::string_view payload,
                                                           Th2FrameRole role,
                                                           TqvtHTTP2_HPACK& hpack) {
    auto frame = MakeFrame(header.Type, role, &hpack);
    FuzzCheck(frame != nullptr);
    frame->ReadFlags(header.Flags);
    frame->SetStreamIdentifier(header.StreamIdentifier);
    frame->SetFrameLength(header.Length);
    try {
        frame->ReadPayload(payload);
    } catch (const std::runtime_error&) {
        return nullptr;
    }
    return frame;
}

}  // namespace qvt::detail
