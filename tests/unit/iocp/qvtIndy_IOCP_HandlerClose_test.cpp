// The close of a completion-port handler returns at once, and what its send
// queue held when it closed still reaches the peer, ahead of the end of the
// stream: whether the peer is silent or keeps sending meanwhile (what it
// sends is read and dropped, so no reset cuts the stream short).
#include <gtest/gtest.h>

#include <asio.hpp>
#include <cstddef>
#include <ostream>
#include <span>
#include <string>
#include <thread>

#include "NetLoopback.h"
#include "iocp/qvtIndy_IOHandler_IOCP.h"
#include "support/IOCPLoopback.h"

namespace qvt {
namespace {

struct TPeer {
    const char* Name;
    bool KeepsSending;  // while the handler closes, until the stream ends
};

void PrintTo(const TPeer& peer, std::ostream* out) {
    *out << peer.Name;
}

class IOCPHandlerClose : public ::testing::TestWithParam<TPeer> {};

INSTANTIATE_TEST_SUITE_P(Peers, IOCPHandlerClose,
                         ::testing::Values(TPeer{"Silent", false}, TPeer{"Sending", true}),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST_P(IOCPHandlerClose, QueuedBytesReachThePeerBeforeTheEndOfTheStream) {
    TIOCPLoopback net(8192);  // small buffers: most of the bytes stay queued
    // Far more than the buffers hold, yet little enough to pass well within
    // the closer's linger limit on a slow, loaded machine.
    std::string data(512 * 1024, '\0');
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>('a' + i % 26);
    net.Handler->QueueChunk(std::as_bytes(std::span<const char>(data)));
    ASSERT_GT(net.Handler->PendingWriteBytes(), 0u);

    std::thread sender;
    if (GetParam().KeepsSending) {
        sender = std::thread([&net] {
            const std::string chunk(16384, 'p');
            asio::error_code error;
            for (int i = 0; i < 256 && !error; ++i)
                asio::write(net.Peer, asio::buffer(chunk), error);
        });
    }
    net.Handler->Close();
    EXPECT_TRUE(net.Handler->IsClosed());
    // Everything queued, then the end of the stream (nothing more).
    const std::string received = test::ReceiveUpTo(net.Peer, data.size() + 1);
    if (sender.joinable()) sender.join();
    EXPECT_EQ(received.size(), data.size());
    EXPECT_TRUE(received == data);
}

}  // namespace
}  // namespace qvt
