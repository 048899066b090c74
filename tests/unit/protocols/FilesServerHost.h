// Our WebSocket server on 127.0.0.1 behind a narrow interface, for the Files
// client tests: a server to connect to, started and stopped in a line, whose
// component a server protocol object binds to.
#pragma once

#include <cstdint>
#include <memory>

namespace qvt {
class TqvtWSComponent_Server;
}

namespace qvt::test {

/// A server on 127.0.0.1 with a free port, events in `neNoSync` mode.
class TServerHost {
public:
    TServerHost();
    ~TServerHost();
    TServerHost(const TServerHost&) = delete;
    TServerHost& operator=(const TServerHost&) = delete;

    /// For a protocol object's `SetServer`.
    [[nodiscard]] TqvtWSComponent_Server* Component();
    /// Starts listening and returns the port.
    std::int32_t Start();
    void Stop();

private:
    struct TImpl;
    std::unique_ptr<TImpl> FImpl;
};

}  // namespace qvt::test
