// The completion-port handler's read passes: the worker reads a readable
// socket straight into the input buffer, a pass that stops at its bound
// leaves the rest to the next read without news from the peer (the port
// reports a socket's news once), and an end that comes with the bytes is met.
// While passes read on through a large message the socket's read interest is
// out of the port: the next bytes and the end must still be heard after it.
#include <gtest/gtest.h>

#include <asio.hpp>
#include <chrono>
#include <cstddef>
#include <string>
#include <thread>
#include <vector>

#include "iocp/qvtIndy_IOHandler_IOCP.h"
#include "support/IOCPLoopback.h"
#include "support/WaitUntil.h"

namespace qvt {
namespace {

std::string Pattern(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>(i % 251);
    return bytes;
}

// Plays the connection's steps: asks for data again after every read until
// `done` holds or a read stays pending.
template <class TDone>
bool StepUntil(TIOCPLoopback& net, TDone&& done) {
    while (!done()) {
        net.Handler->CheckForDataOnSource(0);
        if (!test::WaitUntil([&] { return net.Handler->PendingReads() == 0; })) return false;
    }
    return true;
}

TEST(IOCPHandlerReadPasses, BytesLeftAfterAPassAreReadWithoutMoreFromThePeer) {
    // The peer sends once and then stays silent with its socket open: the
    // bytes past each pass's bound bring no news of their own.
    for (const std::size_t size :
         {WorkOpReadPass + 1, 3 * WorkOpReadPass + 5, std::size_t{2} * 1024 * 1024}) {
        SCOPED_TRACE(size);
        TIOCPLoopback net;
        const std::string payload = Pattern(size);
        std::thread peer([&] { net.PeerSend(payload); });
        EXPECT_TRUE(StepUntil(net, [&] { return net.Handler->InputBuffer().Size() >= size; }));
        peer.join();
        EXPECT_TRUE(net.Handler->InputBuffer().AsString() == payload);
        EXPECT_FALSE(net.Handler->Disconnected());
    }
}

TEST(IOCPHandlerReadPasses, ASizedReadLargerThanAPassCompletesWithAllItsBytes) {
    for (const std::size_t size : {WorkOpReadPass * 2, WorkOpSizedReadPass + 7}) {
        SCOPED_TRACE(size);
        TIOCPLoopback net;
        const std::string payload = Pattern(size);
        std::vector<std::byte> taken;
        EXPECT_EQ(net.Handler->ReadBytes(taken, size), 0U) << "nothing is buffered yet";
        std::thread peer([&] { net.PeerSend(payload); });
        ASSERT_TRUE(test::WaitUntil([&] { return net.Handler->PendingReads() == 0; }));
        peer.join();
        EXPECT_EQ(net.Handler->ReadBytes(taken, size), size);
        EXPECT_TRUE(std::string(reinterpret_cast<const char*>(taken.data()), taken.size()) ==
                    payload);
    }
}

TEST(IOCPHandlerReadPasses, AnEndThatComesWithTheBytesIsMetAfterThem) {
    // The bytes and the peer's end are both waiting when the read is armed:
    // one piece of news for the two.
    for (const std::size_t size : {std::size_t{1}, std::size_t{100}, WorkOpReadPass - 1,
                                   WorkOpReadPass, 2 * WorkOpReadPass + 3}) {
        SCOPED_TRACE(size);
        TIOCPLoopback net;
        const std::string payload = Pattern(size);
        std::thread peer([&] {
            net.PeerSend(payload);
            net.Peer.shutdown(asio::socket_base::shutdown_send);
        });
        EXPECT_TRUE(StepUntil(net, [&] { return net.Handler->Disconnected(); }));
        peer.join();
        EXPECT_TRUE(net.Handler->InputBuffer().AsString() == payload);
        EXPECT_THROW(net.Handler->CheckForDisconnect(true, true), EqvtConnClosedGracefully);
    }
}

TEST(IOCPHandlerReadPasses, AnEndAfterAShortPassIsMetWhereverItsNewsCame) {
    // A pass of a few bytes ends on a short receive; the peer's end then
    // comes while a read is armed, or while none is (the news is spent then).
    for (const bool armed : {true, false}) {
        SCOPED_TRACE(armed ? "a read armed" : "no read armed");
        TIOCPLoopback net;
        net.PeerSend("first");
        ASSERT_TRUE(StepUntil(net, [&] { return net.Handler->InputBuffer().Size() >= 5; }));
        if (armed) net.Handler->CheckForDataOnSource(0);
        net.PeerSend("second");
        net.Peer.shutdown(asio::socket_base::shutdown_send);
        EXPECT_TRUE(StepUntil(net, [&] { return net.Handler->Disconnected(); }));
        EXPECT_EQ(net.Handler->InputBuffer().AsString(), "firstsecond");
    }
}

TEST(IOCPHandlerReadPasses, AfterALargeMessageTheNextBytesAndTheEndAreStillHeard) {
    // The next bytes come while a read waits for them, or while none is
    // armed yet (the connection is still busy with the large message).
    for (const bool armed : {true, false}) {
        SCOPED_TRACE(armed ? "a read armed" : "no read armed");
        TIOCPLoopback net;
        const std::size_t size = 2 * 1024 * 1024;
        const std::string payload = Pattern(size);
        std::thread peer([&] { net.PeerSend(payload); });
        ASSERT_TRUE(StepUntil(net, [&] { return net.Handler->InputBuffer().Size() >= size; }));
        peer.join();
        if (armed) net.Handler->CheckForDataOnSource(0);
        net.PeerSend("next");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_TRUE(StepUntil(net, [&] { return net.Handler->InputBuffer().Size() >= size + 4; }));
        EXPECT_TRUE(net.Handler->InputBuffer().AsString() == payload + "next");
        net.Peer.shutdown(asio::socket_base::shutdown_send);
        EXPECT_TRUE(StepUntil(net, [&] { return net.Handler->Disconnected(); }));
    }
}

}  // namespace
}  // namespace qvt
