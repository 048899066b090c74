// A server process for peers that need one of their own, so that its memory
// can be read from /proc: the server component on 127.0.0.1 with the default
// protocol and the Files protocol set up as the server program sets up its
// Files component (level 2, 10 MB buffer, neNoSync). Each refusal the
// protocols report through their error events is printed as a line
// "error: <text>".
//
//   protocol_server
//
// Prints "ready PORT" once listening; SIGINT or SIGTERM stops it.
#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>

#include "protocols/qvtWebSocket_Protocol_Files_Server.h"
#include "protocols/qvtWebSocket_Protocol_qvt_Server.h"
#include "server/qvtWebSocket_Server.h"

int main() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // before the first thread starts
    try {
        // Goes before the protocols, as in the server program.
        auto owned = std::make_unique<qvt::TqvtWebSocketServer>();
        qvt::TqvtWebSocketServer& server = *owned;
        server.SetNotifyEvents(qvt::neNoSync);
        server.SetBindings({{"127.0.0.1", 0, qvt::TqvtIPVersion::IPv4}});
        server.SetPort(0);
        const auto log = [](qvt::TqvtWSConnection*, const std::string& error) {
            std::printf("error: %s\n", error.c_str());
            std::fflush(stdout);
        };

        qvt::TqvtWSProtocol_qvt_Server defaultProtocol;
        defaultProtocol.OnError = log;
        defaultProtocol.SetServer(&server);
        defaultProtocol.Loaded();

        qvt::TqvtWSPServer_Files files;
        files.OnError = log;
        files.Files().BufferSize = 10000000;
        files.Files().ClearReceivedStreamsOnDisconnect = true;
        files.Files().ClearSentStreamsOnDisconnect = true;
        files.Files().QoS.Level = qvt::qosLevel2;
        files.Files().SetSaveDirectory(std::filesystem::temp_directory_path().string());
        files.SetServer(&server);
        files.Loaded();

        server.SetActive(true);
        std::printf("ready %u\n", static_cast<unsigned>(server.ListeningBindings().at(0).Port));
        std::fflush(stdout);
        int received = 0;
        sigwait(&signals, &received);
        server.SetActive(false);
        owned.reset();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "protocol_server: %s\n", e.what());
        return 1;
    }
    return 0;
}
