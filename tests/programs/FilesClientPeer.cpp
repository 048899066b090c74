// A stand-in for Pellumo's client side as a process of its own, so that a
// test can kill it mid-transfer: connects a WebSocket client with the Files
// client at level 2, receives into the given folder and prints one line per
// event. With a stall position it stops reading (blocks its read thread)
// once a received fragment reaches that position, and waits to be killed.
//   files_client_peer PORT SAVE_DIR [STALL_AT]
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include "client/qvtWebSocket_WSClient.h"
#include "protocols/qvtWebSocket_Protocol_Files_Client.h"

namespace {

void Say(const std::string& aLine) {
    // One write per line, so lines from different threads never mix.
    std::cout << (aLine + "\n") << std::flush;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::cerr << "usage: files_client_peer PORT SAVE_DIR [STALL_AT]\n";
        return 2;
    }
    const std::int64_t stallAt = argc > 3 ? std::stoll(argv[3]) : -1;
    qvt::TqvtWebSocketClient client;
    qvt::TqvtWSPClient_Files files;
    client.SetHost("127.0.0.1");
    client.SetPort(std::stoi(argv[1]));
    client.Options().SetParameters("/");
    client.SetNotifyEvents(qvt::neNoSync);
    files.Files().BufferSize = 10000000;
    files.Files().QoS.Level = qvt::qosLevel2;
    files.Files().SetSaveDirectory(std::string(argv[2]) + "/");
    files.OnConnect = [](qvt::TqvtWSConnection* c) { Say("connected " + c->Guid()); };
    files.OnDisconnect = [](qvt::TqvtWSConnection*, std::int32_t) { Say("disconnected"); };
    files.OnFileReceivedFragment = [stallAt](qvt::TqvtWSConnection*,
                                             const qvt::TqvtWSMessageFile& m, bool&) {
        Say("fragment " + std::to_string(m.FilePosition()));
        if (stallAt >= 0 && m.FilePosition() >= stallAt) {
            Say("stalled");
            for (;;)
                std::this_thread::sleep_for(std::chrono::seconds(1));  // until killed
        }
    };
    files.OnFileReceived = [](qvt::TqvtWSConnection*, const qvt::TqvtWSMessageFile& m) {
        Say("received " + m.FileName() + " " + std::to_string(m.FileSize()));
    };
    files.OnFileReceivedError = [](qvt::TqvtWSConnection*, const qvt::TqvtWSMessageFile& m,
                                   const std::string& error) {
        Say("error " + m.FileName() + ": " + error);
    };
    files.SetClient(&client);
    client.SetActive(true);
    // Runs until its standard input closes (the launcher ends it) or a kill.
    char byte = 0;
    while (::read(STDIN_FILENO, &byte, 1) > 0) {
    }
    client.SetActive(false);
    files.SetClient(nullptr);
    return 0;
}
