// permessage-deflate on a 64 KiB text payload: compression and decompression
// throughput (MB/s), with and without context takeover. Drives the same
// extension objects that the unit tests and the Inflate fuzz target drive.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <random>
#include <string>

#include "core/codec/qvtWebSocket_Extensions.h"

namespace {

constexpr std::size_t PayloadSize = 64 * 1024;

/// English-like text: words drawn from a small vocabulary, as chat or JSON
/// traffic repeats its tokens.
std::string MakeText() {
    static const char* const Words[] = {
        "message", "channel", "the",    "connection", "server", "client", "subscribe",
        "data",    "value",   "status", "ok",         "error",  "file",   "transfer",
        "id",      "name",    "time",   "a",          "of",     "to",     "and"};
    std::mt19937 random(42);
    std::uniform_int_distribution<std::size_t> pick(0, std::size(Words) - 1);
    std::string text;
    while (text.size() < PayloadSize) {
        text += Words[pick(random)];
        text += (random() % 8 == 0) ? ".\n" : " ";
    }
    text.resize(PayloadSize);
    return text;
}

void Activate(qvt::TqvtWSExtensions& e, qvt::TwsApplicationMode mode, bool context) {
    e.SetMode(mode);
    e.PerMessage_Deflate().SetEnabled(true);
    e.DecodeExtensions(context ? "permessage-deflate"
                               : "permessage-deflate; client_no_context_takeover; "
                                 "server_no_context_takeover");
}

void BM_Deflate(benchmark::State& state) {
    const bool context = state.range(0) != 0;
    const std::string text = MakeText();
    qvt::TqvtWSExtensions sender;
    Activate(sender, qvt::appServer, context);
    std::size_t wire = 0;
    for (auto _ : state) {
        std::string payload = text;
        sender.WriteStream(payload);
        wire = payload.size();
        benchmark::DoNotOptimize(payload.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    state.counters["ratio"] = static_cast<double>(text.size()) / static_cast<double>(wire);
}

void BM_Inflate(benchmark::State& state) {
    const std::string text = MakeText();
    qvt::TqvtWSExtensions sender;
    qvt::TqvtWSExtensions receiver;
    Activate(sender, qvt::appServer, false);
    Activate(receiver, qvt::appClient, false);
    std::string compressed = text;
    sender.WriteStream(compressed);
    receiver.DecodeHeader(0xC1);
    for (auto _ : state) {
        std::string payload = compressed;
        receiver.ReadStream(payload);
        benchmark::DoNotOptimize(payload.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// With context takeover each message depends on the ones before, so the
// receiver's cost is measured together with the sender's.
void BM_RoundTrip(benchmark::State& state) {
    const bool context = state.range(0) != 0;
    const std::string text = MakeText();
    qvt::TqvtWSExtensions sender;
    qvt::TqvtWSExtensions receiver;
    Activate(sender, qvt::appServer, context);
    Activate(receiver, qvt::appClient, context);
    receiver.DecodeHeader(0xC1);
    for (auto _ : state) {
        std::string payload = text;
        sender.WriteStream(payload);
        receiver.ReadStream(payload);
        benchmark::DoNotOptimize(payload.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

BENCHMARK(BM_Deflate)->ArgName("context")->Arg(0)->Arg(1);
BENCHMARK(BM_Inflate);
BENCHMARK(BM_RoundTrip)->ArgName("context")->Arg(0)->Arg(1);

}  // namespace
