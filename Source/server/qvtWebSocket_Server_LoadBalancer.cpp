// The server's side of a load-balanced group: its balancer client, the
// reports it sends when that client connects and when a connection comes or
// goes, and the writes and broadcasts the balancer hands back.
#include <exception>
#include <mutex>
#include <string>

#include "client/qvtWebSocket_LoadBalancer_Client.h"
#include "core/codec/qvtBase_Helpers.h"
#include "core/codec/qvtWebSocket_LoadBalancer_Message.h"
#include "server/qvtWebSocket_Server.h"
#include "server/qvtWebSocket_Server_LoadBalancer.h"

namespace qvt {

namespace {
// The last report after a connect; see `OnLoadBalancerConnectEvent` for the order.
constexpr char ReadyText[] = "qvt@lb@server@ready";
}  // namespace

namespace detail {

bool BalancerWriteData(TqvtWSLoadBalancerClient& aClient, const std::string& aGuid,
                       const std::string& aMessage) {
    return aClient.WriteData(aGuid, aMessage);
}

bool BalancerWriteData(TqvtWSLoadBalancerClient& aClient, const std::string& aGuid,
                       std::span<const std::byte> aStream, std::int32_t aSize,
                       TwsStreaming aStreaming) {
    return aClient.WriteData(aGuid, aStream, aSize, aStreaming);
}

void BalancerBroadcast(TqvtWSLoadBalancerClient& aClient, const std::string& aMessage,
                       const std::string& aChannel, const std::string& aProtocol,
                       const std::string& aExclude, const std::string& aInclude) {
    aClient.Broadcast(aMessage, aChannel, aProtocol, aExclude, aInclude);
}

void BalancerBroadcast(TqvtWSLoadBalancerClient& aClient, std::span<const std::byte> aStream,
                       const std::string& aChannel, const std::string& aProtocol,
                       const std::string& aExclude, const std::string& aInclude, std::int32_t aSize,
                       TwsStreaming aStreaming) {
    aClient.Broadcast(aStream, aChannel, aProtocol, aExclude, aInclude, aSize, aStreaming);
}

// Taken by value: the client is deactivated first and then this reference is dropped, so a caller
// that moved in the last one has the client destroyed here.
void EndBalancerClient(std::shared_ptr<TqvtWSLoadBalancerClient> aClient) {
    aClient->SetActive(false);
    aClient.reset();
}

}  // namespace detail

// Made on first use under the lock, so that threads asking together get the same client. Host,
// port and restart interval are read only at that moment; changing them later does not reach a
// client that exists. The client is returned without being activated.
std::shared_ptr<TqvtWSLoadBalancerClient> TqvtWSServer_Indy_Base::ClientLoadBalancer() {
    std::lock_guard guard(FLoadBalancerLock);
    if (FClientLoadBalancer) return FClientLoadBalancer;
    auto client = std::make_shared<TqvtWSLoadBalancerClient>();
    client->SetHost(FLoadBalancer.Host);
    client->SetPort(FLoadBalancer.Port);
    // Zero or a negative value leaves the client's watchdog as it was made.
    if (FLoadBalancer.AutoRestart > 0) {
        client->WatchDog().Interval = FLoadBalancer.AutoRestart;
        client->WatchDog().Enabled = true;
    }
    // This handler and those below capture the plain server pointer, so the client must stop
    // raising events before the server is gone. Their targets also test `IsDestroying`, which
    // keeps late events from doing work during the shutdown.
    client->OnConnect = [this](TqvtWSConnection* c) { OnLoadBalancerConnectEvent(c); };
    client->OnDisconnect = [this](TqvtWSConnection* c, std::int32_t code) {
        OnLoadBalancerDisconnectEvent(c, code);
    };
    client->OnError = [this](TqvtWSConnection* c, const std::string& error) {
        OnLoadBalancerErrorEvent(c, error);
    };
    client->OnException = [this](TqvtWSConnection* c, const std::exception& e) {
        OnLoadBalancerExceptionEvent(c, e);
    };
    client->OnWriteDataText = [this](const std::string& guid, const std::string& text) {
        DoLoadBalancerWriteText(guid, text);
    };
    client->OnWriteDataBinary = [this](const std::string& guid, const std::string& stream) {
        DoLoadBalancerWriteBinary(guid, stream);
    };
    client->OnBroadCastText = [this](const std::string& text, const std::string& channel,
                                     const std::string& protocol, const std::string& exclude,
                                     const std::string& include) {
        DoLoadBalancerBroadcastText(text, channel, protocol, exclude, include);
    };
    client->OnBroadCastBinary = [this](const std::string& stream, const std::string& channel,
                                       const std::string& protocol, const std::string& exclude,
                                       const std::string& include, std::int32_t size,
                                       TwsStreaming streaming) {
        DoLoadBalancerBroadcastBinary(stream, channel, protocol, exclude, include, size, streaming);
    };
    // Stored only once every handler is set, so no other thread can pick up a client that is half
    // wired.
    FClientLoadBalancer = client;
    return client;
}

// Switching on makes the client if needed; switching off acts only on one that already exists and
// never makes one just to stop it.
void TqvtWSServer_Indy_Base::SetLoadBalancerActive(bool aActive) {
    if (aActive) {
        if (FLoadBalancer.Enabled && !IsDestroying()) ClientLoadBalancer()->SetActive(true);
        return;
    }
    // The pointer is copied under the lock and used outside it. The client's connect event sends
    // reports that take the same lock, so holding it during the call could block them.
    std::shared_ptr<TqvtWSLoadBalancerClient> client;
    {
        std::lock_guard guard(FLoadBalancerLock);
        client = FClientLoadBalancer;
    }
    if (client) client->SetActive(false);
}

// Without a client the text is dropped silently; sending never creates one. The copied pointer
// keeps the client alive during the write, even if the server lets go of it meanwhile.
void TqvtWSServer_Indy_Base::LoadBalancerSend(const std::string& aText) {
    std::shared_ptr<TqvtWSLoadBalancerClient> client;
    {
        std::lock_guard guard(FLoadBalancerLock);
        client = FClientLoadBalancer;
    }
    // Write failures reach `OnLoadBalancerError` through the client's `OnError`.
    if (client) client->TqvtWSClient::WriteData(aText, 0, stmNone);
}

// --- reports ------------------------------------------------------------------------------

void TqvtWSServer_Indy_Base::DoLoadBalancerServerData() {
    // Only the Guid is filled in; the record's other fields keep their defaults.
    TqvtWSLoadBalancerServerData data;
    data.Guid = FLoadBalancer.Guid;
    LoadBalancerSend(data.Write());
}

void TqvtWSServer_Indy_Base::DoLoadBalancerSendBindings() {
    // Adds to the configured lines below and does not replace them: with two listening sockets and
    // one valid configured line, three bindings are sent.
    if (FLoadBalancer.AutoRegisterBindings) {
        for (const TqvtSocketBinding& listening : ListeningBindings()) {
            TqvtWSLoadBalancerServerBinding binding;
            binding.Host = listening.IP;
            binding.Port = listening.Port;
            // TLS is decided by the port alone, so two addresses listening on the same port are
            // reported alike.
            binding.SSL = IsSSLPort(listening.Port);
            LoadBalancerSend(binding.Write());
        }
    }
    // Each line gets a fresh record, so nothing that a failed parse left behind reaches the next
    // one. A line that does not parse is skipped and the others still go out.
    for (const std::string& line : FLoadBalancer.Bindings) {
        TqvtWSLoadBalancerServerBinding binding;
        int port = 0;
        try {
            if (!ParseHostPortURL(line, binding.Host, port, binding.SSL)) continue;
        } catch (const std::exception&) {
            continue;  // a port that is no number: a line of another shape
        }
        binding.Port = port;
        LoadBalancerSend(binding.Write());
    }
}

void TqvtWSServer_Indy_Base::DoLoadBalancerSendConnections() {
    // The list stays locked from the count to the last index, so that no index goes stale while
    // connections come and go. The writes to the balancer therefore also happen under this lock.
    LockList();
    try {
        const std::size_t count = Count();
        for (std::size_t i = 0; i < count; ++i) {
            const auto connection = GetConnectionByIndex(i);
            // Internal connections are left out, as in `LoadBalancerReportConnection`. With three
            // connections of which one is internal, two records are sent.
            if (!connection || connection->IsInternal()) continue;
            try {
                std::string text;
                DoLoadBalancerConnectionData(connection, true, text);
                LoadBalancerSend(text);
            } catch (const std::exception& e) {
                // Caught for each connection, so that one failed record does not keep the rest
                // from being sent.
                NotifyConnectionException(connection, e.what(), std::current_exception());
            }
        }
    } catch (...) {
        // The lock has no guard object, so it must be released by hand on this path too. This also
        // covers exceptions of other types and those thrown by the error report itself.
        UnLockList();
        throw;
    }
    UnLockList();
}

void TqvtWSServer_Indy_Base::DoLoadBalancerReady() {
    LoadBalancerSend(ReadyText);
}

// Builds the same record for a connection that came and one that left; only `Active` tells them
// apart. The text is returned through `aText`, and sending it is left to the caller.
void TqvtWSServer_Indy_Base::DoLoadBalancerConnectionData(const TConnection& aConnection,
                                                          bool aActive, std::string& aText) {
    TqvtWSLoadBalancerClientConnection record;
    record.Active = aActive;
    record.Guid = aConnection->Guid();
    record.IP = aConnection->IP();
    record.Protocol = aConnection->Protocol();
    // Every channel is followed by a line break, the last one too: "a" and "b" give "a\r\nb\r\n",
    // and no subscriptions give an empty text.
    for (const std::string& channel : aConnection->Subscriptions()) {
        record.Channel += channel;
        record.Channel += "\r\n";
    }
    aText = record.Write();
}

void TqvtWSServer_Indy_Base::LoadBalancerReportConnection(const TConnection& aConnection,
                                                          bool aActive) {
    // The null test has to come before `IsInternal`, which reads through the pointer.
    if (!FLoadBalancer.Enabled || !aConnection || aConnection->IsInternal()) return;
    try {
        std::string text;
        DoLoadBalancerConnectionData(aConnection, aActive, text);
        LoadBalancerSend(text);
    } catch (const std::exception& e) {
        // The failure goes to the balancer's error event and not to the caller, so a record that
        // cannot be sent does not stop the connect or disconnect notification around it.
        if (OnLoadBalancerError) OnLoadBalancerError(this, e.what());
    }
}

// The server's own notification runs first, so channels subscribed during it are already in the
// record sent to the balancer.
void TqvtWSServer_Indy_Base::DoNotifyConnect(const TConnection& connection) {
    TqvtWSComponent_Server::DoNotifyConnect(connection);
    if (!IsDestroying()) LoadBalancerReportConnection(connection, true);
}

// The reverse of the connect order: the record is built from the connection before the server's
// own notification can change it.
void TqvtWSServer_Indy_Base::DoNotifyDisconnect(const TConnection& connection) {
    if (!IsDestroying()) LoadBalancerReportConnection(connection, false);
    TqvtWSComponent_Server::DoNotifyDisconnect(connection);
}

// --- the balancer client's events ---------------------------------------------------------

void TqvtWSServer_Indy_Base::OnLoadBalancerConnectEvent(TqvtWSConnection* aConnection) {
    if (IsDestroying()) return;
    // The application hears of the connect before any report is sent.
    if (OnLoadBalancerConnect) OnLoadBalancerConnect(aConnection);
    // Every connect repeats them, so that the balancer can rebuild its view.
    DoLoadBalancerServerData();
    DoLoadBalancerSendBindings();
    DoLoadBalancerSendConnections();
    // Sent last, so that it follows the server's identity, its bindings and its connections.
    DoLoadBalancerReady();
}

void TqvtWSServer_Indy_Base::OnLoadBalancerDisconnectEvent(TqvtWSConnection* aConnection,
                                                           std::int32_t aCode) {
    if (!IsDestroying() && OnLoadBalancerDisconnect) OnLoadBalancerDisconnect(aConnection, aCode);
}

void TqvtWSServer_Indy_Base::OnLoadBalancerErrorEvent(TqvtWSConnection* /*aConnection*/,
                                                      const std::string& aError) {
    // Handlers receive this server as the sender; the client's connection is not passed on.
    if (!IsDestroying() && OnLoadBalancerError) OnLoadBalancerError(this, aError);
}

void TqvtWSServer_Indy_Base::OnLoadBalancerExceptionEvent(TqvtWSConnection* /*aConnection*/,
                                                          const std::exception& e) {
    // Exceptions share the error event, with only their message text.
    if (!IsDestroying() && OnLoadBalancerError) OnLoadBalancerError(this, e.what());
}

void TqvtWSServer_Indy_Base::DoLoadBalancerWriteText(const std::string& aGuid,
                                                     const std::string& aText) {
    if (IsDestroying()) return;
    const auto connection = GetConnectionByGuid(aGuid);
    // A refused write ends here with nothing written. The result of the write is discarded, so the
    // balancer gets no answer from this method either way.
    if (!RefuseWriteToHTTP2(connection)) static_cast<void>(WriteDataLocal(connection, aText));
}

void TqvtWSServer_Indy_Base::DoLoadBalancerWriteBinary(const std::string& aGuid,
                                                       const std::string& aStream) {
    if (IsDestroying()) return;
    const auto connection = GetConnectionByGuid(aGuid);
    if (!RefuseWriteToHTTP2(connection)) {
        // The bytes are a view of `aStream` without a copy, valid only as long as that string.
        static_cast<void>(
            WriteDataLocal(connection, std::as_bytes(std::span(aStream)), 0, stmNone));
    }
}

void TqvtWSServer_Indy_Base::DoLoadBalancerBroadcastText(const std::string& aText,
                                                         const std::string& aChannel,
                                                         const std::string& aProtocol,
                                                         const std::string& aExclude,
                                                         const std::string& aInclude) {
    if (IsDestroying()) return;
    // The kind says which payload counts, so the binary one stays empty. Text always goes with
    // size 0 and no streaming.
    DoBroadcast(aText, {}, TBroadcastKind::Text, aChannel, aProtocol, aExclude, aInclude, 0,
                stmNone);
}

void TqvtWSServer_Indy_Base::DoLoadBalancerBroadcastBinary(
    const std::string& aStream, const std::string& aChannel, const std::string& aProtocol,
    const std::string& aExclude, const std::string& aInclude, std::int32_t aSize,
    TwsStreaming aStreaming) {
    if (IsDestroying()) return;
    // Here the size and streaming mode that came from the balancer are passed on, unlike in the
    // text broadcast.
    DoBroadcast({}, std::as_bytes(std::span(aStream)), TBroadcastKind::Binary, aChannel, aProtocol,
                aExclude, aInclude, aSize, aStreaming);
}

}  // namespace qvt
