/*
 * Wraps outgoing text and bytes in envelopes, sends them over one WebSocket connection, and
 * unwraps incoming ones into events. Each direction and kind of payload has one reused envelope
 * object with a lock of its own, held from the first `Clear` until the send or the event handler
 * returns. The public writes only fill an envelope; `SendText` and `SendBinary` serialise it and
 * hand it to the connection. On the way in, the envelope's `Guid` picks the event: one connection
 * when it is set, a broadcast when it is empty.
 */
#include "client/qvtWebSocket_LoadBalancer_Client.h"

#include <mutex>

#include "core/qvtBase_Scope.h"

namespace qvt {

TqvtWSLoadBalancerClient::TqvtWSLoadBalancerClient() {
    SetNotifyEvents(neNoSync);
    Options().SetParameters("/qvt@load_balancer_client");
}

TqvtWSLoadBalancerClient::~TqvtWSLoadBalancerClient() {
    // Must run here and not only in a base destructor: by then the envelopes, the handlers and
    // this class's overrides are gone, and the read thread could still be using them.
    BeginDestroy();
}

void TqvtWSLoadBalancerClient::Broadcast(const std::string& aMessage, const std::string& aChannel,
                                         const std::string& aProtocol, const std::string& Exclude,
                                         const std::string& Include) {
    std::lock_guard guard(CS(WriteTextLock));
    // The envelope still holds the last write's fields; without clearing, the `Guid` of an earlier
    // `WriteData` would travel with this broadcast.
    FMessageWriteText.Clear();
    FMessageWriteText.Text = aMessage;
    FMessageWriteText.Channel = aChannel;
    FMessageWriteText.Protocol = aProtocol;
    FMessageWriteText.Exclude = Exclude;
    FMessageWriteText.Include = Include;
    SendText();
}

void TqvtWSLoadBalancerClient::Broadcast(std::span<const std::byte> aStream,
                                         const std::string& aChannel, const std::string& aProtocol,
                                         const std::string& Exclude, const std::string& Include,
                                         std::int32_t aSize, TwsStreaming aStreaming) {
    std::lock_guard guard(CS(WriteBinaryLock));
    FMessageWriteBinary.Clear();
    FMessageWriteBinary.Channel = aChannel;
    FMessageWriteBinary.Protocol = aProtocol;
    FMessageWriteBinary.Exclude = Exclude;
    FMessageWriteBinary.Include = Include;
    FMessageWriteBinary.Size = aSize;
    FMessageWriteBinary.Streaming = aStreaming;
    SendBinary(aStream);
}

bool TqvtWSLoadBalancerClient::WriteData(const std::string& aGuid, const std::string& aMessage) {
    // The same lock as the text `Broadcast`, since both fill the same envelope; it has to cover
    // `SendText`, which reads the envelope back.
    std::lock_guard guard(CS(WriteTextLock));
    FMessageWriteText.Clear();
    FMessageWriteText.Guid = aGuid;
    FMessageWriteText.Text = aMessage;
    return SendText();
}

bool TqvtWSLoadBalancerClient::WriteData(const std::string& aGuid,
                                         std::span<const std::byte> aStream, std::int32_t aSize,
                                         TwsStreaming aStreaming) {
    std::lock_guard guard(CS(WriteBinaryLock));
    FMessageWriteBinary.Clear();
    FMessageWriteBinary.Guid = aGuid;
    FMessageWriteBinary.Size = aSize;
    FMessageWriteBinary.Streaming = aStreaming;
    return SendBinary(aStream);
}

bool TqvtWSLoadBalancerClient::SendText() {
    // Serialised before the connection is looked at, so an envelope that cannot be written throws
    // even when there is no live connection.
    const std::string text = FMessageWriteText.Write();
    // A connection still in its handshake, or leaving, would drop the write
    // without a word: that is not taken.
    return detail::WriteToConnection(*this, Connection(),
                                     [&](TqvtWSConnection& c) { c.WriteData(text, 0, stmNone); });
}

bool TqvtWSLoadBalancerClient::SendBinary(std::span<const std::byte> aStream) {
    // `Write` works on the string in place, so the caller's read-only bytes are copied first; the
    // same string is then what goes out.
    std::string stream = detail::CopyBytes(aStream);
    FMessageWriteBinary.Write(stream);
    return detail::WriteToConnection(*this, Connection(), [&](TqvtWSConnection& c) {
        c.WriteData(std::as_bytes(std::span(stream)), 0, stmNone);
    });
}

// A read failure or a handler's exception leaves these overrides on purpose:
// the read path reports it through `OnException` and drops the connection.

void TqvtWSLoadBalancerClient::OnClientMessageEvent(TqvtWSConnectionClient& /*connection*/,
                                                    const std::string& text) {
    if (IsDestroying()) return;
    std::lock_guard guard(CS(ReadTextLock));
    FMessageReadText.Clear();
    FMessageReadText.Read(text);
    const TqvtWSLoadBalancerMessage& m = FMessageReadText;
    // Guid "A1" with text "hi" calls `OnWriteDataText("A1", "hi")`. With no handler set for it the
    // message is dropped, never turned into a broadcast.
    if (!m.Guid.empty()) {
        if (OnWriteDataText) OnWriteDataText(m.Guid, m.Text);
    } else if (OnBroadCastText) {
        OnBroadCastText(m.Text, m.Channel, m.Protocol, m.Exclude, m.Include);
    }
}

void TqvtWSLoadBalancerClient::OnClientBinaryEvent(TqvtWSConnectionClient& /*connection*/,
                                                   const std::string& data) {
    if (IsDestroying()) return;
    std::lock_guard guard(CS(ReadBinaryLock));
    // `Read` takes a string it can change, and `data` is const; the events receive this copy as it
    // stands after `Read`.
    std::string stream = data;
    FMessageReadBinary.Clear();
    FMessageReadBinary.Read(stream);
    const TqvtWSLoadBalancerBinary& m = FMessageReadBinary;
    if (!m.Guid.empty()) {
        if (OnWriteDataBinary) OnWriteDataBinary(m.Guid, stream);
    } else if (OnBroadCastBinary) {
        OnBroadCastBinary(stream, m.Channel, m.Protocol, m.Exclude, m.Include, m.Size, m.Streaming);
    }
}

void TqvtWSLoadBalancerClient::OnClientFragmentedEvent(TqvtWSConnectionClient& connection,
                                                       const std::string& data, TOpcode opCode,
                                                       bool /*continuation*/) {
    // Text is UTF-8 already, which is what the single-byte decoding gives here.
    if (opCode == opText) {
        OnClientMessageEvent(connection, data);
    } else if (opCode == opBinary) {
        OnClientBinaryEvent(connection, data);
    }
}

}  // namespace qvt
