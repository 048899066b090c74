// Real proxy daemons for tests: tinyproxy (HTTP CONNECT, optional Basic
// credentials) and microsocks (SOCKS5, optional user and password), each
// started on 127.0.0.1 in a temporary folder of its own and killed when the
// test lets it go. A test skips when the daemon is not installed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "support/PeerLauncher.h"

namespace qvt::test {

/// The user name the daemons ask for when started with credentials.
inline constexpr const char* ProxyUser = "alice";
// tinyproxy takes only letters, digits and a few marks in a password; the
// SOCKS5 one carries URL syntax, which must reach the proxy as it stands.
inline constexpr const char* HttpPassword = "s3cret.pw";
inline constexpr const char* SocksPassword = "p@ss:w/rd";

/// A fresh folder under the system's temporary folder, removed with its
/// contents when the object goes.
class TTempDir {
public:
    TTempDir();
    ~TTempDir();
    TTempDir(const TTempDir&) = delete;
    TTempDir& operator=(const TTempDir&) = delete;

    [[nodiscard]] const std::filesystem::path& Path() const { return FPath; }
    std::filesystem::path WriteFile(const std::string& name, const std::string& contents) const;
    /// The contents of `name`, or empty when it does not exist.
    [[nodiscard]] std::string ReadFile(const std::string& name) const;

private:
    std::filesystem::path FPath;
};

/// True once something accepts connections on 127.0.0.1:`port` within the
/// bound of `WaitUntil`.
[[nodiscard]] bool WaitForTcpPort(std::uint16_t port);

/// A proxy daemon in a temporary folder, killed when the object goes. Start
/// it on the thread that owns the object (see `TPeerLauncher`).
struct TProxyDaemon {
    TTempDir Dir;
    std::uint16_t Port = TPeerLauncher::FreePort();
    std::optional<TPeerLauncher> Process;
    bool Listening = false;  // the daemon accepted a connection on `Port`

    /// Starts `program` ("tinyproxy" or "microsocks"), asking for `ProxyUser`
    /// and `password` unless that is empty; returns the reason to skip when
    /// the program is not installed, nothing otherwise.
    std::optional<std::string> Start(const std::string& program, const std::string& password);
    /// The daemon's log, where it keeps one, and what it printed, for failure
    /// messages.
    [[nodiscard]] std::string Log() const;

private:
    void StartOn(const std::string& path, const std::string& program, const std::string& password);
};

}  // namespace qvt::test
