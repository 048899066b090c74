// Reading and writing a message-like JSON document of about 4 KiB: a
// JSON-RPC envelope with a params object and a list of member records.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "core/codec/qvtJSON.h"

namespace {

// Goes through the codec's own calls, so the text that BM_JSONRead parses is also one that the
// writer produced.
std::string MessageText() {
    qvt::TqvtJSON doc;
    doc.AddPair("jsonrpc", "2.0");
    doc.AddPair("method", "qvt@presence@members");
    doc.AddObject("params", R"({"channel":"test","qos":"qosLevel1","queue":"queueLevel0",)"
                            R"("message":"say \"hello\" to everybody"})");
    std::string members = "[";
    // The comma goes in front of each record except the first, which leaves none trailing before
    // the closing bracket.
    for (int i = 0; i < 32; ++i) {
        if (i > 0) members += ',';
        // The id is 28 fixed characters plus 1000 to 1031, so it is 32 long in each record.
        // std::to_string prints a double with six decimals: i = 3 gives the score 3.750000.
        members += R"({"id":"0123456789ABCDEF0123456789AB)" + std::to_string(1000 + i) +
                   R"(","name":"member )" + std::to_string(i) +
                   R"(","info":"desk 4, floor 2","online":true,"score":)" +
                   std::to_string(i * 1.25) + "}";
    }
    members += ']';
    doc.AddArray("members", members);
    doc.AddPair("id", "FEDCBA9876543210FEDCBA9876543210");
    return doc.GetText();
}

void BM_JSONRead(benchmark::State& state) {
    const std::string text = MessageText();
    // Made once outside the loop, so its construction is not timed and each pass reads into the
    // same object.
    qvt::TqvtJSON doc;
    for (auto _ : state) {
        doc.Read(text);
        benchmark::DoNotOptimize(doc.GetCount());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(text.size()));
    state.SetLabel(std::to_string(text.size()) + " bytes");
}
BENCHMARK(BM_JSONRead);

void BM_JSONWrite(benchmark::State& state) {
    qvt::TqvtJSON doc;
    doc.Read(MessageText());
    // Carried out of the loop because each pass's text is destroyed at the end of its body.
    std::size_t size = 0;
    for (auto _ : state) {
        const std::string text = doc.GetText();
        size = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(size));
    state.SetLabel(std::to_string(size) + " bytes");
}
BENCHMARK(BM_JSONWrite);

}  // namespace
