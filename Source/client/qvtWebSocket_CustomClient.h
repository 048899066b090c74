// The TCP client class that the WebSocket client component owns: the TCP
// client with its read thread, with no behaviour of its own.
#pragma once

#include "net/qvtTCP_Client.h"

namespace qvt {

class TqvtWSCustomClient : public TqvtIdTCPClient {
public:
    /// The read thread, which calls the hooks, ends before any part goes.
    ~TqvtWSCustomClient() override { EndReadThread(); }
};

}  // namespace qvt
