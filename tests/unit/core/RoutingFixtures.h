// Small components and helpers shared by the routing, timer, server-base and
// client-base tests: concrete versions of the abstract component bases that
// only record what reaches them, an event log and a main-thread pump.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "core/qvtWebSocket_API.h"
#include "core/qvtWebSocket_ComponentClient.h"
#include "core/qvtWebSocket_ComponentServer.h"
#include "core/qvtWebSocket_Helpers.h"
#include "core/qvtWebSocket_Protocol.h"
#include "core/qvtWebSocket_WSComponent.h"
#include "support/RecordingConnection.h"
#include "support/WaitUntil.h"

namespace qvt::test {

using namespace std::chrono_literals;

/// Serves the main-thread queue until `done` holds; false after a generous
/// bound that only a failing test reaches.
template <class TDone>
bool PumpUntil(TDone done) {
    // The steady clock does not move when the system time is set, so the bound stays 15 seconds of
    // real waiting.
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    // The condition is tested before the first pump, so one that already holds returns true
    // without serving the queue. The deadline is looked at only between two pumps, which means a
    // queued call that blocks can overrun it.
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        // An exception leaving a queued call ends only this round. The loop goes on pumping, and a
        // test learns of the failure through its condition or its event log.
        try {
            static_cast<void>(CheckSynchronize(5ms));
        } catch (...) {
        }
    }
    return true;
}

// Collects events in the order they arrive. One mutex guards every access, so handlers may add
// from other threads while the test thread reads.
class TEventLog {
public:
    void Add(const std::string& event) {
        std::lock_guard guard(FLock);
        FEvents.push_back(event);
    }
    [[nodiscard]] std::vector<std::string> Get() const {
        std::lock_guard guard(FLock);
        // The copy is made while the guard is still held, so the caller can examine the result
        // while later events are being added.
        return FEvents;
    }
    [[nodiscard]] std::size_t Count() const {
        std::lock_guard guard(FLock);
        return FEvents.size();
    }
    void Clear() {
        std::lock_guard guard(FLock);
        FEvents.clear();
    }

private:
    mutable std::mutex FLock;
    std::vector<std::string> FEvents;
};

/// Every handler of `component` logs "<name>:<kind>".
inline void Attach(TqvtWSComponent_Base& component, TEventLog& log, const std::string& name) {
    // The log is captured by reference and must outlive the handlers stored in the component; the
    // name is copied, so a temporary will do. Assigning replaces whatever handler was set before.
    component.OnConnect = [&log, name](TqvtWSConnection*) { log.Add(name + ":connect"); };
    // The code passed as second argument is left out of the event, so tests compare the same text
    // for any disconnect code.
    component.OnDisconnect = [&log, name](TqvtWSConnection*, std::int32_t) {
        log.Add(name + ":disconnect");
    };
    component.OnMessage = [&log, name](TqvtWSConnection*, const std::string& text) {
        log.Add(name + ":message:" + text);
    };
    component.OnBinary = [&log, name](TqvtWSConnection*, const std::string& data) {
        log.Add(name + ":binary:" + data);
    };
    // Only the arrival of a fragment is recorded; its data, opcode and final flag are dropped,
    // unlike the payloads of whole messages.
    component.OnFragmented = [&log, name](TqvtWSConnection*, const std::string&, TOpcode, bool) {
        log.Add(name + ":fragment");
    };
    component.OnError = [&log, name](TqvtWSConnection*, const std::string&) {
        log.Add(name + ":error");
    };
    component.OnException = [&log, name](TqvtWSConnection*, const std::exception& e) {
        log.Add(name + ":exception:" + e.what());
    };
}

/// Counts the ticks of the component timers; the tick bodies are set per test.
struct TTickCounts {
    // Atomic, so that a tick raised on another thread can be counted while the test polls the
    // value.
    std::atomic<int> HeartBeat{0};
    std::atomic<int> HeartBeatTimeout{0};
    std::atomic<int> WatchDog{0};
};

/// The routing component with its abstract timer handlers filled in.
class TTestComponent : public TqvtWSComponent {
public:
    // Called here, while the overrides and members of this class still exist. Once this body ends
    // the members are destroyed, and in the base destructor virtual calls no longer reach these
    // handlers.
    ~TTestComponent() override { BeginDestroy(); }

    TqvtWSWatchDog_Options& GetWatchDogOptions() override { return FWatchDog; }
    void OnHeartBeatEvent() override {
        // Counted before the body runs, so the body sees its own tick included and a body that
        // throws is still counted.
        ++Ticks.HeartBeat;
        // The body is optional: calling an empty std::function would throw std::bad_function_call.
        if (HeartBeatTick) HeartBeatTick();
    }
    void OnHeartBeatExceptionEvent(const std::exception&) override {}
    void OnHeartBeatTimeoutEvent() override {
        ++Ticks.HeartBeatTimeout;
        if (HeartBeatTimeoutTick) HeartBeatTimeoutTick();
    }
    void OnHeartBeatTimeoutExceptionEvent(const std::exception&) override {}
    void OnWatchDogEvent() override {
        ++Ticks.WatchDog;
        // Unlike the two heartbeat handlers, this one passes the tick on to the base, so the real
        // watchdog work runs as well as the count.
        TqvtWSComponent::OnWatchDogEvent();
    }
    void OnWatchDogExceptionEvent(const std::exception&) override {}

    /// What a component being destroyed goes through first.
    void StartDestroying() { BeginDestroy(); }
    using TqvtWSComponent::ReleaseHeartBeatTimers;

    // Reading and assigning a std::function is not synchronised, so set the tick bodies before the
    // timers can fire.
    std::function<void()> HeartBeatTick;
    std::function<void()> HeartBeatTimeoutTick;
    TTickCounts Ticks;
    // Handed out by reference from GetWatchDogOptions, so a change made here by a test is what the
    // component reads.
    TqvtWSWatchDog_Options FWatchDog;
};

/// The server base with the server component's own work left out.
class TTestServer : public TqvtWSComponent_Server {
public:
    // Same reason as in TTestComponent: destruction has to begin while the overrides below can
    // still be called.
    ~TTestServer() override { BeginDestroy(); }

    void Broadcast(const std::string&, const std::string&, const std::string&, const std::string&,
                   const std::string&) override {}
    void Broadcast(std::span<const std::byte>, const std::string&, const std::string&,
                   const std::string&, const std::string&, std::int32_t, TwsStreaming) override {}
    // Reports that nothing was written, whichever connection is named.
    bool WriteData(const std::string&, const std::string&) override { return false; }
    bool WriteData(const std::string&, std::span<const std::byte>, std::int32_t,
                   TwsStreaming) override {
        return false;
    }
    void LockList() override {}
    void UnLockList() override {}
    void OnHeartBeatEvent() override {}
    void OnHeartBeatExceptionEvent(const std::exception&) override {}
    void OnHeartBeatTimeoutEvent() override {}
    void OnHeartBeatTimeoutExceptionEvent(const std::exception&) override {}
    void OnWatchDogExceptionEvent(const std::exception&) override {}
};

/// The WebSocket client base with connecting left out.
class TTestClient : public TqvtWSComponent_WSClient {
public:
    ~TTestClient() override { BeginDestroy(); }

    void WriteData(const std::string&, std::int32_t, TwsStreaming) override {}
    void WriteData(std::span<const std::byte>, std::int32_t, TwsStreaming) override {}
    std::string WriteAndWaitData(const std::string&, std::int32_t) override { return {}; }
    // Only stores the text, without parsing it, so a test can compare exactly what the base passed
    // in.
    void SetURL(const std::string& value) override { URL = value; }
    void OnHeartBeatEvent() override {}
    void OnHeartBeatExceptionEvent(const std::exception&) override {}
    void OnHeartBeatTimeoutEvent() override {}
    void OnHeartBeatTimeoutExceptionEvent(const std::exception&) override {}
    void OnWatchDogExceptionEvent(const std::exception&) override {}

    std::string URL;
    // Set by the test and returned by GetActive, which lets it present the client as active
    // without opening a connection.
    bool IsActive = false;

protected:
    bool GetActive() override { return IsActive; }
};

/// A connection that negotiated `protocol`.
inline std::shared_ptr<TRecordingConnection> ConnectionWith(const std::string& protocol) {
    // The protocol is set before the connection is handed out, so a component never sees it
    // without one.
    auto connection = TRecordingConnection::Make();
    connection->SetProtocol(protocol);
    return connection;
}

}  // namespace qvt::test
