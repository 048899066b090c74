// A connection without a socket: every write, ping and error disconnect is
// recorded in order, so tests can assert what would have gone on the wire.
// Header-only on purpose: the shared test-support library is also linked by
// the codec tests, which must not depend on the core library.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "core/qvtWebSocket_Connection.h"

namespace qvt::test {

class TRecordingConnection : public TqvtWSConnection {
public:
    /// One recorded write: `Kind` is `opText`, `opBinary` or `opPing`.
    struct TWrite {
        TOpcode Kind = opText;
        std::string Data;  // the text, the bytes or the ping text
        std::int32_t Size = 0;
        TwsStreaming Streaming = stmNone;

        bool operator==(const TWrite&) const = default;
    };

    [[nodiscard]] static std::shared_ptr<TRecordingConnection> Make(bool enabled = true) {
        auto connection = std::make_shared<TRecordingConnection>();
        connection->SetEnabled(enabled);
        return connection;
    }

    /// Runs after each write has been recorded, in the writing thread; may
    /// throw to simulate a failed send.
    std::function<void(const TWrite&)> OnWrite;

    [[nodiscard]] std::vector<TWrite> Writes() const {
        std::lock_guard guard(FRecordLock);
        return FWrites;
    }
    /// The recorded data of every write, in order.
    [[nodiscard]] std::vector<std::string> WrittenData() const {
        std::vector<std::string> result;
        for (const TWrite& write : Writes()) {
            result.push_back(write.Data);
        }
        return result;
    }
    void ClearWrites() {
        std::lock_guard guard(FRecordLock);
        FWrites.clear();
    }
    [[nodiscard]] int ErrorDisconnects() const {
        std::lock_guard guard(FRecordLock);
        return FErrorDisconnects;
    }

    /// Marks the connection as the engine would; the socket part is counted.
    void DoErrorDisconnect() override {
        {
            std::lock_guard guard(FRecordLock);
            ++FErrorDisconnects;
        }
        SetDisconnected(true);
    }

protected:
    bool GetActive() override { return !Disconnected(); }
    std::string GetIP() override { return "127.0.0.1"; }
    std::string GetLocalIP() override { return "127.0.0.1"; }
    std::int32_t GetLocalPort() override { return 0; }
    std::int32_t GetPort() override { return 0; }
    std::string GetURL() override { return "/"; }

    void DoPing(const std::string& aText) override {
        TqvtWSConnection::DoPing(aText);
        Record({opPing, aText, 0, stmNone});
    }
    void DoWriteData(const std::string& aText, std::int32_t aSize,
                     TwsStreaming aStreaming) override {
        Record({opText, aText, aSize, aStreaming});
    }
    void DoWriteData(std::span<const std::byte> aStream, std::int32_t aSize,
                     TwsStreaming aStreaming) override {
        Record({opBinary,
                std::string(reinterpret_cast<const char*>(aStream.data()), aStream.size()), aSize,
                aStreaming});
    }

private:
    void Record(const TWrite& write) {
        {
            std::lock_guard guard(FRecordLock);
            FWrites.push_back(write);
        }
        if (OnWrite) {
            OnWrite(write);
        }
    }

    mutable std::mutex FRecordLock;
    std::vector<TWrite> FWrites;
    int FErrorDisconnects = 0;
};

}  // namespace qvt::test
