// Hostile payloads for the HTTP/2 frame classes: a fresh object of the type
// the input picks reads its flags and payload; the checks may refuse it, but
// never by reading past the payload. A frame that passes is written again
// and read back, and must give the same fields. With bit 7 of the first byte
// set, the rest is a header list ("name=value" lines) for the list checks.
//
// Input: [type byte][flags][role][stream, 4 bytes][payload...]
//   type byte bits 0-3: frame type (mod 10); bit 7: header list mode
//   role: bits 0-1 pick the engine role
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "http2/codec/qvtHTTP2_Frame.h"
#include "http2/codec/qvtHTTP2_HPACK.h"

namespace {

using namespace qvt;

void Check(bool condition) {
    if (!condition) std::abort();
}

/// Writes `frame` and reads the first frame written into a fresh object.
std::unique_ptr<TqvtHTTP2_Frame_Base> WriteAndRead(TqvtHTTP2_Frame_Base& frame) {
    std::string wire;
    frame.OnWriteBytes = [&](TqvtHTTP2_Frame_Base*, std::string_view bytes) { wire += bytes; };
    if (auto* data = dynamic_cast<TqvtHTTP2_Frame_Data*>(&frame)) {
        data->WriteDataFrame(0);
    } else {
        frame.WriteBytes();
    }
    Check(wire.size() >= H2FrameHeaderSize);
    const std::uint32_t length = ReadBigEndian(wire, 3, 0);
    Check(wire.size() >= H2FrameHeaderSize + length);
    Check(static_cast<std::uint8_t>(wire[3]) == frame.FrameType());
    auto back = detail::MakeFrame(frame.FrameType(), h2frServerRead);
    back->ReadFlags(static_cast<std::uint8_t>(wire[4]));
    back->SetStreamIdentifier(ReadBigEndian(wire, 4, 5));
    back->ReadPayload(std::string_view(wire).substr(H2FrameHeaderSize, length));
    return back;
}

template <class T>
const T& As(const std::unique_ptr<TqvtHTTP2_Frame_Base>& frame) {
    const auto* typed = dynamic_cast<const T*>(frame.get());
    Check(typed != nullptr);
    return *typed;
}

void RoundTrip(TqvtHTTP2_Frame_Base& frame) {
    if (auto* f = dynamic_cast<TqvtHTTP2_Frame_Data*>(&frame)) {
        if (f->Data.size() + 256 > H2WritePieceSize) return;  // one frame only
        auto back = WriteAndRead(*f);
        Check(As<TqvtHTTP2_Frame_Data>(back).Data == f->Data);
        Check(As<TqvtHTTP2_Frame_Data>(back).EndStream == f->EndStream);
    } else if (auto* s = dynamic_cast<TqvtHTTP2_Frame_Settings*>(&frame)) {
        auto back = WriteAndRead(*s);
        const auto& b = As<TqvtHTTP2_Frame_Settings>(back);
        Check(b.ACK == s->ACK);
        if (!s->ACK) {
            Check(b.HeaderTableSize == s->HeaderTableSize && b.EnablePush == s->EnablePush &&
                  b.MaxConcurrentStreams == s->MaxConcurrentStreams &&
                  b.InitialWindowSize == s->InitialWindowSize &&
                  b.MaxFrameSize == s->MaxFrameSize &&
                  b.MaxHeaderListSize == s->MaxHeaderListSize &&
                  b.EnableConnectProtocol == s->EnableConnectProtocol);
        }
    } else if (auto* p = dynamic_cast<TqvtHTTP2_Frame_Ping*>(&frame)) {
        auto back = WriteAndRead(*p);
        Check(As<TqvtHTTP2_Frame_Ping>(back).PayLoad == p->PayLoad);
        Check(As<TqvtHTTP2_Frame_Ping>(back).ACK == p->ACK);
    } else if (auto* g = dynamic_cast<TqvtHTTP2_Frame_GoAway*>(&frame)) {
        auto back = WriteAndRead(*g);
        const auto& b = As<TqvtHTTP2_Frame_GoAway>(back);
        Check(b.LastStreamid == g->LastStreamid && b.ErrorCode == g->ErrorCode);
        Check(g->AdditionalDebugData.compare(0, b.AdditionalDebugData.size(),
                                             b.AdditionalDebugData) == 0);
    } else if (auto* w = dynamic_cast<TqvtHTTP2_Frame_WindowUpdate*>(&frame)) {
        auto back = WriteAndRead(*w);
        Check(As<TqvtHTTP2_Frame_WindowUpdate>(back).WindowSizeIncrement == w->WindowSizeIncrement);
    } else if (auto* r = dynamic_cast<TqvtHTTP2_Frame_RSTStream*>(&frame)) {
        auto back = WriteAndRead(*r);
        Check(As<TqvtHTTP2_Frame_RSTStream>(back).ErrorCode == r->ErrorCode);
    }
}

void HeaderList(std::string_view text, Th2FrameRole role) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        lines.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    try {
        detail::CheckHeaderList(lines, role);
    } catch (const TqvtHTTP2Exception& e) {
        Check(e.ErrorCode() == h2erPROTOCOL_ERROR);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 7) return 0;
    const auto role = static_cast<Th2FrameRole>(data[2] & 0x3);
    const std::string_view payload(reinterpret_cast<const char*>(data) + 7, size - 7);
    if ((data[0] & 0x80) != 0) {
        HeaderList(payload, role);
        return 0;
    }
    const auto type = static_cast<Th2FrameType>((data[0] & 0x0F) % 10);
    TqvtHTTP2_HPACK hpack;
    auto frame = detail::MakeFrame(type, role, &hpack);
    Check(frame != nullptr);
    frame->ReadFlags(data[1]);
    frame->SetStreamIdentifier(
        ReadBigEndian(std::string_view(reinterpret_cast<const char*>(data) + 3, 4), 4, 0));
    frame->SetFrameLength(static_cast<std::uint32_t>(payload.size()));
    try {
        frame->ReadPayload(payload);
    } catch (const std::runtime_error&) {
        return 0;  // TqvtHTTP2Exception, the general PING check and codec errors
    }
    RoundTrip(*frame);
    return 0;
}
