// An echo load driver on the client component: N connections, each with one
// message in flight for the given time, every echo checked byte for byte.
//
//   echo_client --url ws://127.0.0.1:P/ -c N -d SECONDS -s BYTES [--text] [--deflate]
//               [--ca FILE] [--schannel] [--rfc8441]
//
// A wss:// URL connects over TLS: --ca checks the server's certificate
// against the authorities in FILE (PEM), --schannel uses the SChannel-shaped
// handler instead of the OpenSSL one. --rfc8441 offers "h2" by ALPN and
// opens each WebSocket on an HTTP/2 stream (RFC 8441) where the server
// takes it, over HTTP/1.1 where it does not.
//
// Ends with one line "RESULT conns=N msgs_per_s=X MB_per_s=Y errors=E" (MB =
// 10^6 bytes of echoed payload, one direction). Exit status 0 only when every
// connection opened and no echo was wrong, lost or late; 1 otherwise; 2 on
// bad usage.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/qvtWebSocket_WSClient.h"
#include "core/codec/qvtWebSocket_Const.h"
#include "tls/qvtSSPI_CertStore.h"

namespace {

using Clock = std::chrono::steady_clock;

int Usage() {
    std::fprintf(stderr,
                 "usage: echo_client --url ws[s]://HOST:PORT/ -c N -d SECONDS -s BYTES [--text] "
                 "[--deflate] [--ca FILE] [--schannel] [--rfc8441]\n"
                 "  --rfc8441  each WebSocket over an HTTP/2 stream where the server takes it\n");
    return 2;
}

/// A count like "16384", "16k" or "1m".
bool ParseSize(const char* text, long& value) {
    char* end = nullptr;
    value = std::strtol(text, &end, 10);
    if (end == text || value < 0) return false;
    if (*end == 'k' || *end == 'K') {
        value *= 1024;
        ++end;
    } else if (*end == 'm' || *end == 'M') {
        value *= 1024 * 1024;
        ++end;
    }
    return *end == '\0';
}

/// The SChannel-shaped handler trusts the ROOT folder of its store
/// directory: a folder of this process's own holds a copy of the CA file
/// while the run lasts.
class TSChannelTrust {
public:
    /// False when `caFile` cannot be copied.
    bool Trust(const std::string& caFile) {
        namespace fs = std::filesystem;
        std::error_code error;
        FStores = fs::temp_directory_path(error) / ("echo_client-" + std::to_string(::getpid()));
        fs::create_directories(FStores / "ROOT", error);
        fs::copy_file(caFile, FStores / "ROOT" / "ca.pem", fs::copy_options::overwrite_existing,
                      error);
        if (error) return false;
        qvt::sspi::SetCertStoreDirectory(FStores.string());
        return true;
    }
    ~TSChannelTrust() {
        std::error_code ignored;
        if (!FStores.empty()) std::filesystem::remove_all(FStores, ignored);
    }

private:
    std::filesystem::path FStores;
};

/// The state all connections share.
struct TRun {
    std::atomic<bool> Stopping{false};
    std::atomic<std::uint64_t> Errors{0};
    std::mutex Lock;
    std::condition_variable Changed;  // a connection has nothing in flight any more
};

/// One client connection and the message it keeps in flight. Every message
/// carries its sequence number up front, so a stale, repeated or reordered
/// echo does not pass for the right one.
class TEchoConnection {
public:
    TEchoConnection(TRun& run, std::size_t index, std::size_t size, bool text)
        : FRun(run), FText(text), FPayload(size, '\0') {
        for (std::size_t i = 0; i < size; ++i) {
            // Printable for text messages (valid UTF-8), every byte value for binary ones.
            FPayload[i] = text ? static_cast<char>('a' + (i + index) % 26)
                               : static_cast<char>((i * 131 + index * 7) % 256);
        }
    }

    qvt::TqvtWebSocketClient Client;

    /// Sends the first message; from then on each echo sends the next.
    void Begin() {
        {
            std::lock_guard<std::mutex> guard(FRun.Lock);
            FInFlight = true;
        }
        Send();
    }

    /// Checks one echo against the message in flight and sends the next
    /// unless the run is stopping. Runs in the connection's read thread.
    void Echo(qvt::TqvtWSConnection* connection, const std::string& data, bool text) {
        // Compared under this connection's own lock: the shared one must not
        // serialise every connection's byte compare.
        bool same = false;
        {
            std::lock_guard<std::mutex> guard(FLock);
            same = text == FText && data == FPayload;
        }
        bool next = false;
        {
            std::lock_guard<std::mutex> guard(FRun.Lock);
            if (!FInFlight || !same) {
                FRun.Errors.fetch_add(1);
                FFailed = true;
            } else if (!FRun.Stopping.load()) {
                // Echoes that drain after the stop are checked but not timed.
                FEchoes.fetch_add(1, std::memory_order_relaxed);
            }
            FInFlight = false;
            next = !FFailed && !FRun.Stopping.load();
            if (next) FInFlight = true;
        }
        if (next) {
            {
                std::lock_guard<std::mutex> guard(FLock);
                Stamp();
            }
            WriteTo(*connection);
        } else {
            FRun.Changed.notify_all();
        }
    }

    /// The connection ended or failed during the run.
    void Fail() {
        {
            std::lock_guard<std::mutex> guard(FRun.Lock);
            if (FFailed) return;
            FFailed = true;
            FInFlight = false;
        }
        FRun.Errors.fetch_add(1);
        FRun.Changed.notify_all();
    }

    /// Under `TRun::Lock`: whether an echo is still due.
    [[nodiscard]] bool InFlight() const { return FInFlight; }
    /// Under `TRun::Lock`: counts a message that never came back.
    void Lost() {
        if (!FInFlight) return;
        FInFlight = false;
        FFailed = true;
        FRun.Errors.fetch_add(1);
    }
    [[nodiscard]] std::uint64_t Echoes() const { return FEchoes.load(std::memory_order_relaxed); }

private:
    void Send() {
        {
            std::lock_guard<std::mutex> guard(FLock);
            Stamp();
        }
        if (const auto connection = Client.Connection()) {
            WriteTo(*connection);
        } else {
            Fail();
        }
    }

    /// Under `FLock`: the next sequence number into the payload.
    void Stamp() {
        ++FSequence;
        std::uint64_t value = FSequence;
        const std::size_t width = FPayload.size() < 16 ? FPayload.size() : 16;
        for (std::size_t i = 0; i < width; ++i) {
            FPayload[i] = "0123456789abcdef"[value & 0xF];
            value >>= 4;
        }
        FSent = FPayload;
    }

    void WriteTo(qvt::TqvtWSConnection& connection) {
        if (FText) {
            connection.WriteData(FSent);
        } else {
            connection.WriteData(qvt::AsBytes(FSent));
        }
    }

    TRun& FRun;
    const bool FText;
    std::mutex FLock;      // guards FPayload, FSent and FSequence
    std::string FPayload;  // the message in flight; compared with the echo
    std::string FSent;     // the copy the write reads, so Echo may restamp FPayload
    std::uint64_t FSequence = 0;
    bool FInFlight = false;
    bool FFailed = false;
    std::atomic<std::uint64_t> FEchoes{0};
};

}  // namespace

int main(int argc, char** argv) {
    std::string url;
    long conns = -1;
    long seconds = -1;
    long size = -1;
    bool text = false;
    bool deflate = false;
    std::string caFile;
    bool schannel = false;
    bool rfc8441 = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--url" && hasValue) {
            url = argv[++i];
        } else if (arg == "-c" && hasValue) {
            if (!ParseSize(argv[++i], conns)) return Usage();
        } else if (arg == "-d" && hasValue) {
            if (!ParseSize(argv[++i], seconds)) return Usage();
        } else if (arg == "-s" && hasValue) {
            if (!ParseSize(argv[++i], size)) return Usage();
        } else if (arg == "--text") {
            text = true;
        } else if (arg == "--deflate") {
            deflate = true;
        } else if (arg == "--ca" && hasValue) {
            caFile = argv[++i];
        } else if (arg == "--schannel") {
            schannel = true;
        } else if (arg == "--rfc8441") {
            rfc8441 = true;
        } else {
            return Usage();
        }
    }
    if (url.empty() || conns < 1 || seconds < 1 || size < 0) return Usage();
    TSChannelTrust trust;
    if (schannel && !caFile.empty() && !trust.Trust(caFile)) {
        std::fprintf(stderr, "echo_client: cannot read %s\n", caFile.c_str());
        return 2;
    }

    TRun run;
    std::vector<std::unique_ptr<TEchoConnection>> connections;
    std::uint64_t opened = 0;
    double elapsed = 0;
    try {
        for (long i = 0; i < conns; ++i) {
            auto item = std::make_unique<TEchoConnection>(run, static_cast<std::size_t>(i),
                                                          static_cast<std::size_t>(size), text);
            TEchoConnection* echo = item.get();
            auto& client = item->Client;
            client.SetURL(url);
            // Echoes are checked and answered in each connection's read thread.
            client.SetNotifyEvents(qvt::neNoSync);
            client.Extensions().PerMessage_Deflate().SetEnabled(deflate);
            client.Specifications().RFC8441 = rfc8441;
            client.TLSOptions().IOHandler = schannel ? qvt::iohSChannel : qvt::iohOpenSSL;
            client.TLSOptions().VerifyCertificate = !caFile.empty();
            client.TLSOptions().RootCertFile = caFile;
            // A server certificate may come with intermediate authorities.
            client.TLSOptions().VerifyDepth = 9;
            client.OnMessage = [echo](qvt::TqvtWSConnection* c, const std::string& data) {
                echo->Echo(c, data, true);
            };
            client.OnBinary = [echo](qvt::TqvtWSConnection* c, const std::string& data) {
                echo->Echo(c, data, false);
            };
            client.OnDisconnect = [echo, &run](qvt::TqvtWSConnection*, std::int32_t) {
                if (!run.Stopping.load()) echo->Fail();
            };
            client.OnError = [echo](qvt::TqvtWSConnection*, const std::string& error) {
                // A server that takes no WebSocket over HTTP/2 is connected to
                // again over HTTP/1.1: said, but no failure.
                if (error == qvt::MsgRFC8441FallBack) {
                    std::fprintf(stderr, "echo_client: %s\n", error.c_str());
                    return;
                }
                std::fprintf(stderr, "echo_client: error: %s\n", error.c_str());
                echo->Fail();
            };
            client.OnException = [echo, &run](qvt::TqvtWSConnection*, const std::exception& e) {
                if (run.Stopping.load()) return;
                std::fprintf(stderr, "echo_client: exception: %s\n", e.what());
                echo->Fail();
            };
            connections.push_back(std::move(item));
            if (client.Connect(20000)) {
                ++opened;
            } else {
                std::fprintf(stderr, "echo_client: connection %ld did not open\n", i);
                run.Errors.fetch_add(1);
            }
        }

        if (opened == static_cast<std::uint64_t>(conns)) {
            const auto start = Clock::now();
            for (auto& item : connections)
                item->Begin();
            std::this_thread::sleep_for(std::chrono::seconds(seconds));
            run.Stopping.store(true);
            elapsed = std::chrono::duration<double>(Clock::now() - start).count();
            // Whatever is still in flight must come back; a generous bound
            // only keeps a lost echo from hanging the run.
            std::unique_lock<std::mutex> lock(run.Lock);
            const auto drained = [&] {
                for (const auto& item : connections)
                    if (item->InFlight()) return false;
                return true;
            };
            if (!run.Changed.wait_for(lock, std::chrono::seconds(20), drained)) {
                for (auto& item : connections)
                    item->Lost();
            }
        }
        run.Stopping.store(true);
        for (auto& item : connections)
            item->Client.SetActive(false);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "echo_client: %s\n", e.what());
        run.Errors.fetch_add(1);
    }

    std::uint64_t echoes = 0;
    for (const auto& item : connections)
        echoes += item->Echoes();
    const double rate = elapsed > 0 ? static_cast<double>(echoes) / elapsed : 0;
    std::printf("RESULT conns=%ld msgs_per_s=%.0f MB_per_s=%.2f errors=%llu\n", conns, rate,
                rate * static_cast<double>(size) / 1e6,
                static_cast<unsigned long long>(run.Errors.load()));
    std::fflush(stdout);
    const bool ok = opened == static_cast<std::uint64_t>(conns) && run.Errors.load() == 0;
    connections.clear();
    return ok ? 0 : 1;
}
