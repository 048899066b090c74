/*
 * Runs a proxy program as a child process on a loopback port and makes sure that this child, and
 * no other listener, holds the port. Start looks up the program, StartOn builds its command line
 * and launches it, and a check of /proc then decides between keeping the child and trying another
 * port. Port, Process and Listening carry the state from one attempt to the next. The temporary
 * directory holds the config and log files and is removed with its object.
 */
#include "support/ProxyDaemon.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <system_error>
#include <vector>

#include "support/WaitUntil.h"

namespace qvt::test {

TTempDir::TTempDir() {
    // mkdtemp replaces the six X characters in place, so the pattern must be a writable string,
    // and FPath can be set only afterwards.
    std::string pattern = (std::filesystem::temp_directory_path() / "qvt-proxy-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::system_error(errno, std::system_category(), "mkdtemp");
    }
    FPath = pattern;
}

TTempDir::~TTempDir() {
    // The error_code overload reports a failed removal without throwing; an exception leaving a
    // destructor would end the test program.
    std::error_code ignored;
    std::filesystem::remove_all(FPath, ignored);
}

std::filesystem::path TTempDir::WriteFile(const std::string& name,
                                          const std::string& contents) const {
    const auto path = FPath / name;
    // The unnamed stream is destroyed at the end of this statement, so the file is flushed and
    // closed before a program is given its path.
    std::ofstream(path, std::ios::binary) << contents;
    return path;
}

// A file that does not exist reads as an empty string; Log relies on this when no proxy.log was
// written.
std::string TTempDir::ReadFile(const std::string& name) const {
    std::ifstream in(FPath / name, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

namespace {

bool AcceptsOnLoopback(std::uint16_t port) {
    const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
    if (socket < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected =
        ::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(socket);
    return connected;
}

// Whether process `pid` itself listens on 127.0.0.1:`port`: a free port
// chosen beforehand can be taken by another test's server in between, and
// that server would then answer in the daemon's place.
bool ListensOnLoopback(pid_t pid, std::uint16_t port) {
    // Two views are joined by socket inode: the process's descriptors tell which sockets it holds,
    // the TCP table which address and state each has.
    std::set<std::string> sockets;
    std::error_code error;
    const std::filesystem::path fds = "/proc/" + std::to_string(pid) + "/fd";
    for (const auto& entry : std::filesystem::directory_iterator(fds, error)) {
        const auto target = std::filesystem::read_symlink(entry.path(), error);
        const std::string text = error ? std::string() : target.string();
        // "socket:[12345]" has 14 characters, so substr(8, 5) leaves "12345".
        if (text.rfind("socket:[", 0) == 0) sockets.insert(text.substr(8, text.size() - 9));
    }
    char local[32];
    // The table prints the address as a little-endian machine's hex word but the port in normal
    // order: 8080 gives "0100007F:1F90". A wildcard listener does not match.
    std::snprintf(local, sizeof local, "0100007F:%04X", port);
    std::ifstream table("/proc/net/tcp");
    std::string line;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, address, remote, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> slot >> address >> remote >> state >> queues >> timer >> retransmits >> uid >>
            timeout >> inode;
        // State 0A is LISTEN; without it, an established connection on the same local port could
        // match.
        if (address == local && state == "0A" && sockets.count(inode) > 0) return true;
    }
    return false;
}

}  // namespace

bool WaitForTcpPort(std::uint16_t port) {
    return WaitUntil([port] { return AcceptsOnLoopback(port); });
}

std::optional<std::string> TProxyDaemon::Start(const std::string& program,
                                               const std::string& password) {
    const std::string path = TPeerLauncher::Which(program);
    if (path.empty()) return program + " is not installed (scripts/setup-deps.sh installs it)";
    // A port taken between our choice and the daemon's bind makes the daemon
    // give up: start it again on another.
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (attempt > 0) Port = TPeerLauncher::FreePort();
        StartOn(path, program, password);
        // An exit also ends the wait, so a failed bind does not use up the whole bound; the second
        // check then tells listening from exiting.
        Listening = WaitUntil([&] {
                        return ListensOnLoopback(Process->Pid(), Port) ||
                               Process->WaitForExit(std::chrono::milliseconds(0)).has_value();
                    }) &&
                    ListensOnLoopback(Process->Pid(), Port);
        if (Listening) break;
    }
    // Also reached when all five attempts failed; Listening is then false.
    return std::nullopt;
}

void TProxyDaemon::StartOn(const std::string& path, const std::string& program,
                           const std::string& password) {
    const bool withAuth = !password.empty();
    std::vector<std::string> argv{path};
    if (program == "tinyproxy") {
        std::string config = "Port " + std::to_string(Port) +
                             "\nListen 127.0.0.1\nTimeout 600\nMaxClients 20\n"
                             "Allow 127.0.0.1\nLogFile \"" +
                             (Dir.Path() / "proxy.log").string() + "\"\n";
        if (withAuth) config += std::string("BasicAuth ") + ProxyUser + " " + password + "\n";
        // -d keeps tinyproxy in the foreground, so the pid checked in Start is the one that
        // listens.
        argv.insert(argv.end(), {"-d", "-c", Dir.WriteFile("tinyproxy.conf", config).string()});
    } else {
        argv.insert(argv.end(), {"-i", "127.0.0.1", "-p", std::to_string(Port)});
        if (withAuth) argv.insert(argv.end(), {"-u", ProxyUser, "-P", password});
    }
    Process.emplace(TPeerCommand{argv, {}, {}});
}

std::string TProxyDaemon::Log() const {
    return Dir.ReadFile("proxy.log") + (Process ? Process->Transcript() : std::string());
}

}  // namespace qvt::test
