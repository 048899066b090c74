// Time to move one file client -> server with the Files protocol at each
// quality-of-service level (fragments of 10000000 bytes), next to a plain
// loopback TCP copy of the same file, and the peak resident memory of each
// side. Every side runs in a process of its own (forked before any thread
// exists), so each peak is that side's alone.
//
//   files_transfer_bench [--size BYTES] [--dir DIR] [--runs N]
//
// The clock runs from the client's "connected" to the server's "stored";
// every received copy is compared with the source byte for byte. The four
// transfers take turns, N rounds (3 by default); each row shows the fastest
// and the median of its N runs, the ratios of the raw copy's to them, and the
// highest peaks of all: the received copies go through the page cache to
// disk, and on a shared machine the disk makes runs bimodal (the same copy
// takes 1 s or 3 s), so the fastest run is the least disturbed one. Each run starts after
// a sync, so that it does not pay for the write-back of earlier runs.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "client/qvtWebSocket_WSClient.h"
#include "protocols/qvtWebSocket_Protocol_Files_Client.h"
#include "protocols/qvtWebSocket_Protocol_Files_Server.h"
#include "raw_tcp_copy.h"
#include "server/qvtWebSocket_Server.h"

namespace {

constexpr std::int32_t Fragment = 10000000;

// --- Child side ----------------------------------------------------------------

int GReport = -1;   // child -> parent lines
int GCommand = -1;  // parent -> child: one byte means "report and leave"

void Report(const std::string& aLine) {
    const std::string line = aLine + "\n";
    if (::write(GReport, line.data(), line.size()) < 0) std::_Exit(3);
}
void ReportReady() {
    Report("ready");
}
void ReportConnected() {
    Report("connected");
}

long PeakRssKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return -1;
}

/// Waits for the parent's word, reports the peak and leaves at once: the
/// measurement is over and the components' clean-up adds nothing to it.
[[noreturn]] void FinishChild() {
    char byte = 0;
    while (::read(GCommand, &byte, 1) < 0 && errno == EINTR) {
    }
    Report("hwm " + std::to_string(PeakRssKiB()));
    std::_Exit(0);
}

/// A one-shot flag that one thread sets and another waits for.
class TSignal {
public:
    void Set() {
        std::lock_guard lock(FLock);
        FSet = true;
        FChanged.notify_all();
    }
    void Wait() {
        std::unique_lock lock(FLock);
        FChanged.wait(lock, [&] { return FSet; });
    }

private:
    std::mutex FLock;
    std::condition_variable FChanged;
    bool FSet = false;
};

[[noreturn]] void FilesServer(std::uint16_t aPort, const std::string& aDir) {
    qvt::TqvtWebSocketServer server;
    server.SetNotifyEvents(qvt::neNoSync);
    server.SetPort(aPort);
    qvt::TqvtWSPServer_Files files;
    files.BeginLoading();
    files.Files().BufferSize = Fragment;
    files.Files().SetSaveDirectory(aDir + "/");
    TSignal stored;
    files.OnFileReceived = [&](qvt::TqvtWSConnection*, const qvt::TqvtWSMessageFile&) {
        stored.Set();
    };
    files.OnFileReceivedError = [](qvt::TqvtWSConnection*, const qvt::TqvtWSMessageFile&,
                                   const std::string& error) { Report("error " + error); };
    files.SetServer(&server);
    files.Loaded();
    server.SetActive(true);
    Report("ready");
    stored.Wait();
    Report("stored");
    FinishChild();
}

[[noreturn]] void FilesClient(std::uint16_t aPort, const std::string& aSource, qvt::TwsQoS aQoS) {
    qvt::TqvtWebSocketClient client;
    client.SetHost("127.0.0.1");
    client.SetPort(aPort);
    client.Options().SetParameters("/");
    client.SetNotifyEvents(qvt::neNoSync);
    qvt::TqvtWSPClient_Files files;
    files.Files().BufferSize = Fragment;
    files.Files().QoS.Level = aQoS;
    TSignal connected;
    files.OnConnect = [&](qvt::TqvtWSConnection*) { connected.Set(); };
    files.OnFileSentError = [](qvt::TqvtWSConnection*, const qvt::TqvtWSMessageFile&,
                               const std::string& error) { Report("error " + error); };
    files.SetClient(&client);
    client.SetActive(true);
    connected.Wait();
    Report("connected");
    files.SendFile(aSource);
    FinishChild();
}

[[noreturn]] void RawServer(std::uint16_t aPort, const std::string& aTarget) {
    qvt::bench::RawTcpReceive(aPort, aTarget, Fragment, &ReportReady);
    Report("stored");
    FinishChild();
}

[[noreturn]] void RawClient(std::uint16_t aPort, const std::string& aSource) {
    qvt::bench::RawTcpSend(aPort, aSource, Fragment, &ReportConnected);
    FinishChild();
}

// --- Parent side ---------------------------------------------------------------

struct TChild {
    pid_t Pid = -1;
    FILE* Reports = nullptr;
    int Command = -1;

    /// The next line that is not an error report; an error report ends the run.
    std::string Next() {
        char line[256];
        if (std::fgets(line, sizeof line, Reports) == nullptr)
            throw std::runtime_error("a side ended early");
        std::string text(line);
        if (!text.empty() && text.back() == '\n') text.pop_back();
        if (text.rfind("error ", 0) == 0) throw std::runtime_error(text);
        return text;
    }
    void Expect(const std::string& aLine) {
        const std::string got = Next();
        if (got != aLine) throw std::runtime_error("expected " + aLine + ", got " + got);
    }
    long FinishAndPeak() {
        if (::write(Command, "q", 1) != 1) throw std::runtime_error("side gone");
        const std::string line = Next();
        int status = 0;
        ::waitpid(Pid, &status, 0);
        std::fclose(Reports);
        ::close(Command);
        return std::strtol(line.c_str() + 4, nullptr, 10);
    }
};

TChild Spawn(const std::function<void()>& aBody) {
    int reports[2];
    int commands[2];
    if (::pipe(reports) != 0 || ::pipe(commands) != 0) throw std::runtime_error("pipe");
    std::fflush(stdout);
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
        ::close(reports[0]);
        ::close(commands[1]);
        GReport = reports[1];
        GCommand = commands[0];
        try {
            aBody();
        } catch (const std::exception& e) {
            Report(std::string("error ") + e.what());
        }
        std::_Exit(1);
    }
    ::close(reports[1]);
    ::close(commands[0]);
    return {pid, ::fdopen(reports[0], "r"), commands[1]};
}

void WriteSource(const std::string& aPath, std::int64_t aSize) {
    std::mt19937_64 generator(11);
    std::vector<std::uint64_t> block(1 << 17);  // 1 MiB
    std::ofstream out(aPath, std::ios::binary | std::ios::trunc);
    for (std::int64_t left = aSize; left > 0;) {
        for (auto& word : block)
            word = generator();
        const auto count = std::min<std::int64_t>(left, 1 << 20);
        out.write(reinterpret_cast<const char*>(block.data()), count);
        left -= count;
    }
}

bool SameContent(const std::string& aLeft, const std::string& aRight) {
    std::ifstream left(aLeft, std::ios::binary);
    std::ifstream right(aRight, std::ios::binary);
    std::vector<char> a(1 << 20);
    std::vector<char> b(1 << 20);
    while (left && right) {
        left.read(a.data(), static_cast<std::streamsize>(a.size()));
        right.read(b.data(), static_cast<std::streamsize>(b.size()));
        if (left.gcount() != right.gcount() ||
            std::memcmp(a.data(), b.data(), static_cast<std::size_t>(left.gcount())) != 0)
            return false;
    }
    return !left && !right;
}

struct TResult {
    double Seconds;
    long ServerKiB;
    long ClientKiB;
};

/// One transfer: `aQoS` < 0 is the raw TCP copy.
TResult MeasureOnce(int aQoS, const std::string& aSource, const std::string& aDir) {
    const std::string target = aDir + "/" + std::filesystem::path(aSource).filename().string();
    std::filesystem::remove(target);
    // Every run starts with no dirty pages of earlier runs waiting for the
    // disk, so that no run pays for another's write-back.
    ::sync();
    const std::uint16_t port = qvt::bench::FreePort();
    TChild server = Spawn([&] {
        if (aQoS < 0) RawServer(port, target);
        FilesServer(port, aDir);
    });
    server.Expect("ready");
    TChild client = Spawn([&] {
        if (aQoS < 0) RawClient(port, aSource);
        FilesClient(port, aSource, static_cast<qvt::TwsQoS>(aQoS));
    });
    client.Expect("connected");
    const auto start = std::chrono::steady_clock::now();
    server.Expect("stored");
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    TResult result{elapsed.count(), server.FinishAndPeak(), client.FinishAndPeak()};
    if (!SameContent(aSource, target)) throw std::runtime_error("the copy differs");
    std::filesystem::remove(target);
    return result;
}

struct TSummary {
    double Best;
    double Median;
    long ServerKiB;  // highest peak of all runs
    long ClientKiB;
};

TSummary Summarize(std::vector<TResult> aRuns) {
    std::sort(aRuns.begin(), aRuns.end(),
              [](const TResult& a, const TResult& b) { return a.Seconds < b.Seconds; });
    TSummary summary{aRuns.front().Seconds, aRuns[aRuns.size() / 2].Seconds, 0, 0};
    for (const TResult& run : aRuns) {
        summary.ServerKiB = std::max(summary.ServerKiB, run.ServerKiB);
        summary.ClientKiB = std::max(summary.ClientKiB, run.ClientKiB);
    }
    return summary;
}

}  // namespace

int main(int argc, char** argv) {
    std::int64_t size = 256LL << 20;
    std::string dir = std::filesystem::temp_directory_path().string();
    int runs = 3;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string arg = argv[i];
        if (arg == "--size") {
            size = std::strtoll(argv[i + 1], nullptr, 10);
        } else if (arg == "--dir") {
            dir = argv[i + 1];
        } else if (arg == "--runs") {
            runs = std::max(1, std::atoi(argv[i + 1]));
        } else {
            std::fprintf(stderr,
                         "usage: files_transfer_bench [--size BYTES] [--dir DIR] [--runs N]\n");
            return 2;
        }
    }
    const std::string work = dir + "/files_transfer_bench-" + std::to_string(::getpid());
    const std::string received = work + "/received";
    std::filesystem::create_directories(received);
    const std::string source = work + "/source.bin";
    int exitCode = 0;
    try {
        WriteSource(source, size);
        std::printf("file: %lld bytes, fragments of %d bytes, %d runs each\n\n",
                    static_cast<long long>(size), Fragment, runs);
        std::printf(
            "| transfer | fastest s | median s | MB/s (fastest) | raw TCP time / time (fastest) "
            "| raw TCP time / time (median) | server peak RSS MiB | client peak RSS MiB "
            "|\n|---|---|---|---|---|---|---|---|\n");
        const char* names[] = {"raw TCP copy", "Files qosLevel0", "Files qosLevel1",
                               "Files qosLevel2"};
        // The four transfers take turns, so that a change in the machine's
        // load falls on every row alike instead of on one.
        std::vector<std::vector<TResult>> results(4);
        for (int run = 1; run <= runs; ++run) {
            for (int qos = -1; qos <= 2; ++qos) {
                results[qos + 1].push_back(MeasureOnce(qos, source, received));
                // Every run on standard error: the spread shows how far to trust a row.
                std::fprintf(stderr, "  run %d, %s: %.3f s\n", run, names[qos + 1],
                             results[qos + 1].back().Seconds);
            }
        }
        const TSummary raw = Summarize(results[0]);
        for (int qos = -1; qos <= 2; ++qos) {
            const TSummary r = Summarize(results[qos + 1]);
            std::printf("| %s | %.3f | %.3f | %.0f | %.2f | %.2f | %.1f | %.1f |\n", names[qos + 1],
                        r.Best, r.Median, static_cast<double>(size) / 1e6 / r.Best,
                        raw.Best / r.Best, raw.Median / r.Median,
                        static_cast<double>(r.ServerKiB) / 1024.0,
                        static_cast<double>(r.ClientKiB) / 1024.0);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "files_transfer_bench: %s\n", e.what());
        exitCode = 1;
    }
    std::filesystem::remove_all(work);
    return exitCode;
}
