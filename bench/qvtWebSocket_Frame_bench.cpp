// Frame codec throughput next to memcpy of the same size: building a masked
// frame (client side), reading and unmasking one (server side), and the bare
// in-place unmask. Compare the MB/s columns: unmasking should stay within a
// factor of two of memcpy.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "core/codec/qvtWebSocket_MessageReader.h"

namespace {

using namespace qvt;
using namespace qvt::detail;

// A constant key makes the masked bytes the same on each run.
constexpr TMaskKey Key{0x37, 0xfa, 0x21, 0x3d};

// Fills the payload with a fixed pattern that steps by 31 and wraps at 256: 7, 38, 69 and so on,
// with 255 at i = 8 and 30 at i = 9. As 31 is odd, all 256 byte values occur before the pattern
// repeats.
std::string Payload(std::size_t size) {
    std::string payload(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        payload[i] = static_cast<char>(i * 31 + 7);
    return payload;
}

// Adds up the payload bytes delivered as whole messages. The other events are dropped, so a
// protocol error shows only as a shortfall in Bytes.
class TNullSink final : public IMessageSink {
public:
    std::size_t Bytes = 0;
    void OnMessage(const std::string& text) override { Bytes += text.size(); }
    void OnBinary(std::string& data) override { Bytes += data.size(); }
    void OnFragmented(const std::string&, TOpcode, bool) override {}
    void OnSend(const std::string&) override {}
    void OnPong(const std::string&) override {}
    void OnClose(std::uint16_t, const std::string&) override {}
    void OnProtocolError(TWsError) override {}
};

void BM_Memcpy(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    const std::string source = Payload(size);
    std::string target(size, '\0');
    for (auto _ : state) {
        std::memcpy(target.data(), source.data(), size);
        benchmark::DoNotOptimize(target.data());
        // Makes the compiler treat the copied bytes as read, so it cannot drop the memcpy.
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void BM_EncodeMasked(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    const std::string payload = Payload(size);
    TFrameWriter writer(TFrameSide::Client, [] { return Key; });
    std::string out;
    for (auto _ : state) {
        // Empties the string but in practice keeps its capacity, so later passes can reuse the
        // allocation.
        out.clear();
        writer.WriteFrame(out, payload, opBinary, false);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void BM_DecodeUnmask(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    // The masked frame is built once before the timing starts, and the server-side reader is then
    // fed the same bytes on each pass.
    TFrameWriter client(TFrameSide::Client, [] { return Key; });
    std::string frame;
    client.WriteFrame(frame, Payload(size), opBinary, false);
    TFrameWriter server(TFrameSide::Server);
    TNullSink sink;
    TqvtWSMsg reader(server, sink);
    for (auto _ : state) {
        const TReadResult result = reader.Feed(frame);
        benchmark::DoNotOptimize(result.Consumed);
    }
    // Each pass has to deliver one whole payload: three passes at 1024 must total 3072. Otherwise
    // the rate would count bytes that were never decoded.
    if (sink.Bytes != state.iterations() * size) state.SkipWithError("frames were lost");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void BM_UnmaskInPlace(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    std::string payload = Payload(size);
    for (auto _ : state) {
        // Masking is an XOR, so a second pass with the same key undoes the first. The buffer
        // alternates between two states, and the work per pass stays the same.
        MaskPayload(payload.data(), size, Key);
        benchmark::DoNotOptimize(payload.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

// Starts without an arrow because it is pasted after one. Sharing one list keeps the four
// benchmarks comparable size by size.
#define QVT_FRAME_SIZES Arg(16)->Arg(1024)->Arg(64 * 1024)->Arg(1024 * 1024)
BENCHMARK(BM_Memcpy)->QVT_FRAME_SIZES;
BENCHMARK(BM_EncodeMasked)->QVT_FRAME_SIZES;
BENCHMARK(BM_DecodeUnmask)->QVT_FRAME_SIZES;
BENCHMARK(BM_UnmaskInPlace)->QVT_FRAME_SIZES;

}  // namespace
