// The server connection's transport on the completion-port handler.
#include <gtest/gtest.h>

#include <memory>

#include "server/qvtWebSocket_Server_Handshake.h"
#include "support/IOCPLoopback.h"

namespace qvt {
namespace {

// Transports that read frames or raw bytes read in the engine's workers and
// write at once; the others leave the handler as it was.
TEST(TqvtWSConnectionServer, SetTransportSwitchesTheCompletionPortHandler) {
    struct TRow {
        TwsTransport Transport;
        bool ReadAsync;
    } const rows[] = {
        {trpRFC6455, true}, {trpHixie76, true}, {trpFlash, true}, {trpTCP, true},
        {trpHTTP2, true},   {trpHTTP, false},   {trpSSE, false},  {trpUndefined, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(static_cast<int>(row.Transport));
        TIOCPLoopback socket;
        socket.Handler->WriteAsync.store(true);
        auto connection = std::make_shared<TqvtWSConnectionServer>();
        connection->AssignTCPConnection(socket.Handler);
        connection->SetTransport(row.Transport);
        EXPECT_EQ(connection->Transport(), row.Transport);
        EXPECT_EQ(socket.Handler->ReadAsync.load(), row.ReadAsync);
        EXPECT_EQ(socket.Handler->WriteAsync.load(), !row.ReadAsync);
    }
}

}  // namespace
}  // namespace qvt
