// The base of every subprotocol object: an event-delivering component with a
// token, an optional GUID prefix, a raw-message hook and per-connection data.
// Which connections' events reach it is decided by the component it is
// registered with (qvtWebSocket_WSComponent.h); this unit only receives them.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/qvtWebSocket_Queues.h"
#include "core/qvtWebSocket_RouteTarget.h"

namespace qvt {

/// Sees an incoming text before the subprotocol parses it; `Handled` = true skips the parsing.
using TqvtWSRawMessageEvent =
    std::function<void(TqvtWSConnection* Connection, const std::string& Text, bool& Handled)>;

/**
 * A subprotocol object. `Protocol` is the token it answers to (or a comma
 * list of tokens); with a `Guid` it also answers to Guid + "." + token. It
 * delivers by its own notify mode, which a component copies into it when it
 * registers the object (later changes of the component's mode do not reach
 * it). Derived destructors call `BeginDestroy()` first; the object then
 * leaves every component it is registered with.
 */
class TqvtWSProtocol : public detail::TRouteTarget {
public:
    explicit TqvtWSProtocol(std::string aProtocol = std::string());
    ~TqvtWSProtocol() override;

    /// The token (or comma list of tokens) this object answers to.
    [[nodiscard]] std::string Protocol() const;
    [[nodiscard]] std::string Guid() const;
    void SetGuid(const std::string& value);
    [[nodiscard]] TwsProtocolMessage MsgType() const { return FMsgType.load(); }
    void SetMsgType(TwsProtocolMessage value) { FMsgType.store(value); }

    TqvtWSRawMessageEvent OnRawMessage;

    void EnterCS() { DoEnterCS(); }
    void LeaveCS() { DoLeaveCS(); }

    // Hooks a broker calls on the subprotocols it carries; empty here.
    virtual void DoProtocolConnect(const TConnection& /*connection*/) {}
    virtual void DoProtocolDisconnect(const TConnection& /*connection*/) {}
    virtual void DoProtocolAfterDisconnect(const TConnection& /*connection*/) {}

    /// Calls `OnRawMessage` with Handled = false and returns Handled; the
    /// subprotocol skips its own parsing of `text` when this is true.
    virtual bool DoRawMessage(const TConnection& connection, const std::string& text);

    /// Sets the item's `ID` to `aID` and appends it to the connection's
    /// protocol data (which then holds it). Nothing without a connection or item.
    void AddProtocolDataItem(const TConnection& connection, const std::string& aID,
                             const std::shared_ptr<TqvtQueueItemBase>& aItem);
    /// The first item with that `ID` in the connection's protocol data; null
    /// without a connection or when there is none.
    [[nodiscard]] std::shared_ptr<TqvtQueueItemBase> GetProtocolDataItem(
        const TConnection& connection, const std::string& aID);

protected:
    /// Each subprotocol class sets its token in its constructor.
    void SetProtocol(const std::string& value);

private:
    mutable std::mutex FStateLock;  // guards the two texts below
    std::string FProtocol;
    std::string FGuid;
    std::atomic<TwsProtocolMessage> FMsgType{msgText};
};

}  // namespace qvt
