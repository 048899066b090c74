// The server side of the presence subprotocol: a roster of members that
// clients announce, named channels they join and leave, texts published to a
// channel or to everybody, member lists and invitations. Every change goes to
// the members concerned, every refusal back to the sender as an error
// message, and every message the server sends can be acknowledged and resent
// (acknowledgment base). The browser script is served elsewhere.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "protocols/qvtWebSocket_Protocol_Base_Server.h"
#include "protocols/qvtWebSocket_Protocol_Presence_Message.h"
#include "server/qvtWebSocket_ServedFiles.h"

namespace qvt {

using TqvtWSPresenceMemberEvent =
    std::function<void(TqvtWSConnection* aConnection, TqvtWSPresenceMember* aMember)>;
using TqvtWSPresenceBeforeMemberEvent =
    std::function<void(TqvtWSConnection* aConnection, TqvtWSPresenceMember* aMember, bool& Accept)>;
using TqvtWSPresenceChannelEvent =
    std::function<void(TqvtWSConnection* Connection, TqvtWSPresenceChannel* aChannel)>;
using TqvtWSPresenceBeforeChannelEvent =
    std::function<void(TqvtWSConnection* Connection, TqvtWSPresenceChannel* aChannel,
                       TqvtWSPresenceMember* aMember, bool& Accept)>;
using TqvtWSPresenceChannelMemberEvent = std::function<void(
    TqvtWSConnection* Connection, TqvtWSPresenceChannel* aChannel, TqvtWSPresenceMember* aMember)>;
using TqvtWSPresenceBeforePublishMsgEvent = std::function<void(
    TqvtWSConnection* Connection, TqvtWSPresenceMsg* aMsg, TqvtWSPresenceChannel* aChannel,
    TqvtWSPresenceMember* aMember, bool& Accept)>;
using TqvtWSPresenceErrorMemberChannelEvent =
    std::function<void(TqvtWSConnection* Connection, TqvtWSPresenceError* aError,
                       TqvtWSPresenceChannel* aChannel, TqvtWSPresenceMember* aMember)>;
using TqvtWSPresenceErrorPublishMsgEvent = std::function<void(
    TqvtWSConnection* Connection, TqvtWSPresenceError* aError, TqvtWSPresenceMsg* aMsg,
    TqvtWSPresenceChannel* aChannel, TqvtWSPresenceMember* aMember)>;

/**
 * The presence protocol server. Events are raised by direct calls in the
 * thread that handles the message, whatever the notify mode; `Accept` starts
 * true; handlers run without any list lock held, except where a broadcast
 * or member list is being written. Exceptions of handlers are not caught.
 *
 * A request acts only on members registered through the sending connection
 * (others answer "Member not exists."); all members of a connection leave
 * the roster and every channel when it closes. A channel is removed when its
 * last member leaves it; a channel made for a refused join stays. Set the
 * limits before the server runs.
 */
class TqvtWSProtocol_Presence_Server : public TqvtWSProtocol_Acknowledgment_Server_Base {
public:
    TqvtWSProtocol_Presence_Server();
    ~TqvtWSProtocol_Presence_Server() override;

    /// Registered members (made on first use).
    [[nodiscard]] TqvtWSPresenceMemberList& Members();
    /// Channels (made on first use).
    [[nodiscard]] TqvtWSPresenceChannelList& Channels();

    /// Marks every non-empty string value sent but "jsonrpc"; false when
    /// created. A connection's request message takes it at its first message.
    [[nodiscard]] bool EncodeBase64() const { return FEncodeBase64.load(); }
    void SetEncodeBase64(bool value) { FEncodeBase64.store(value); }
    /// Members one connection may register; more are refused like a denied
    /// member (code 2). 64 when created; 0 or less: no limit.
    [[nodiscard]] std::int32_t MaxMembersPerConnection() const { return FMaxMembers.load(); }
    void SetMaxMembersPerConnection(std::int32_t value) { FMaxMembers.store(value); }
    /// Channels that may exist; a join that would make one more is refused
    /// like a denied channel (code 6). 1024 when created; 0 or less: no limit.
    [[nodiscard]] std::int32_t MaxChannels() const { return FMaxChannels.load(); }
    void SetMaxChannels(std::int32_t value) { FMaxChannels.store(value); }

    TqvtWSPresenceBeforeMemberEvent OnBeforeNewMember;
    TqvtWSPresenceMemberEvent OnNewMember;
    TqvtWSPresenceMemberEvent OnRemoveMember;
    TqvtWSPresenceBeforeChannelEvent OnBeforeNewChannel;
    TqvtWSPresenceChannelEvent OnNewChannel;
    TqvtWSPresenceBeforeChannelEvent OnBeforeNewChannelMember;
    TqvtWSPresenceChannelMemberEvent OnNewChannelMember;
    TqvtWSPresenceChannelMemberEvent OnRemoveChannelMember;
    TqvtWSPresenceBeforePublishMsgEvent OnBeforePublishMsg;
    TqvtWSPresenceBeforeChannelEvent OnBeforeSendMembers;
    TqvtWSPresenceErrorMemberChannelEvent OnErrorMemberChannel;
    TqvtWSPresenceErrorPublishMsgEvent OnErrorPublishMsg;

    // Protocol steps; each runs in the thread that handles the message.
    /// The session message with the connection's GUID.
    virtual void DoSendSession(const TConnection& aConnection);
    /// The acknowledgment of a client message with id `aID` (never marked).
    virtual void DoSendAcknowledgment(const TConnection& aConnection, const std::string& aID);
    virtual void DoNewMember(const TConnection& aConnection, TqvtWSPresenceMessage& aRequest);
    /// `aID` empty: the connection closed; its members leave without errors.
    virtual void DoRemoveMember(const TConnection& aConnection, const std::string& aID);
    /// A new channel (added), or null when refused (error 6 sent).
    virtual std::shared_ptr<TqvtWSPresenceChannel> DoNewChannel(const TConnection& aConnection,
                                                                const std::string& aName,
                                                                TqvtWSPresenceMember* aMember);
    virtual void DoNewChannelMember(const TConnection& aConnection,
                                    TqvtWSPresenceMessage& aRequest);
    virtual void DoRemoveChannelMember(const TConnection& aConnection, const std::string& aName,
                                       const std::string& aID);
    /// The member leaves every channel; the remaining members of each hear of it.
    virtual void DoRemoveMemberFromChannels(const TConnection& aConnection,
                                            const std::shared_ptr<TqvtWSPresenceMember>& aMember);
    virtual void DoPublishMsg(const TConnection& aConnection, TqvtWSPresenceMessage& aRequest);
    virtual void DoGetMembers(const TConnection& aConnection, TqvtWSPresenceMember& aMember,
                              TqvtWSPresenceChannel& aChannel);
    virtual void DoSendChannelMembers(const TConnection& aConnection,
                                      const TqvtWSPresenceMember& aMember,
                                      TqvtWSPresenceChannel& aChannel);
    virtual void DoSendMembers(const TConnection& aConnection, const TqvtWSPresenceMember& aMember);
    virtual void DoChannelInvitation(const TConnection& aConnection,
                                     const TqvtWSPresenceMember& aInviter,
                                     TqvtWSPresenceMemberList& aInvitees,
                                     const TqvtWSPresenceChannel& aChannel);
    /**
     * Writes `aMessage` to every member of `aChannel` (of `Members` when
     * null) whose connection is live, each copy with its own id when
     * acknowledgments are on. Holds the target list's lock while writing.
     */
    virtual void DoBroadcastMessage(TqvtWSPresenceMessage& aMessage,
                                    TqvtWSPresenceChannel* aChannel);
    virtual void DoErrorMemberChannel(const TConnection& aConnection, std::int32_t aCode,
                                      const TqvtWSPresenceChannel* aChannel,
                                      const TqvtWSPresenceMember* aMember);
    virtual void DoErrorPublishMsg(const TConnection& aConnection, std::int32_t aCode,
                                   const TqvtWSPresenceMember* aMember,
                                   const TqvtWSPresenceChannel* aChannel, const std::string& aText);

    // Event raisers: each calls its handler when assigned.
    virtual void DoEventBeforeNewMember(TqvtWSConnection* aConnection,
                                        TqvtWSPresenceMember* aMember, bool& Accept);
    virtual void DoEventBeforeNewChannelMember(TqvtWSConnection* aConnection,
                                               TqvtWSPresenceChannel* aChannel,
                                               TqvtWSPresenceMember* aMember, bool& Accept);
    virtual void DoEventBeforeNewChannel(TqvtWSConnection* aConnection,
                                         TqvtWSPresenceChannel* aChannel,
                                         TqvtWSPresenceMember* aMember, bool& Accept);
    virtual void DoEventBeforeSendMembers(TqvtWSConnection* aConnection,
                                          TqvtWSPresenceChannel* aChannel,
                                          TqvtWSPresenceMember* aMember, bool& Accept);
    virtual void DoEventNewChannel(TqvtWSConnection* aConnection, TqvtWSPresenceChannel* aChannel);
    virtual void DoEventNewChannelMember(TqvtWSConnection* aConnection,
                                         TqvtWSPresenceChannel* aChannel,
                                         TqvtWSPresenceMember* aMember);
    virtual void DoEventNewMember(TqvtWSConnection* aConnection, TqvtWSPresenceMember* aMember);
    virtual void DoEventRemoveChannelMember(TqvtWSConnection* aConnection,
                                            TqvtWSPresenceChannel* aChannel,
                                            TqvtWSPresenceMember* aMember);
    virtual void DoEventRemoveMember(TqvtWSConnection* aConnection, TqvtWSPresenceMember* aMember);
    virtual void DoEventBeforePublishMsg(TqvtWSConnection* aConnection, TqvtWSPresenceMsg* aMsg,
                                         TqvtWSPresenceChannel* aChannel,
                                         TqvtWSPresenceMember* aMember, bool& Accept);
    virtual void DoEventErrorMemberChannel(TqvtWSConnection* aConnection,
                                           TqvtWSPresenceError* aError,
                                           TqvtWSPresenceChannel* aChannel,
                                           TqvtWSPresenceMember* aMember);
    virtual void DoEventErrorPublishMsg(TqvtWSConnection* aConnection, TqvtWSPresenceError* aError,
                                        TqvtWSPresenceMsg* aMsg, TqvtWSPresenceChannel* aChannel,
                                        TqvtWSPresenceMember* aMember);

    /// The session message, then (without a broker) the connect event.
    void DoEventConnect(const TConnection& connection) override;
    /// The connection's members leave, then the inherited disconnect event.
    void DoEventDisconnect(const TConnection& connection, std::int32_t code) override;
    /// Reads the text with the connection's request message and answers it. A
    /// text that is not a presence message throws (the connection is dropped).
    void DoEventMessage(const TConnection& connection, const std::string& text) override;
    void DoProtocolConnect(const TConnection& connection) override;
    void DoProtocolDisconnect(const TConnection& connection) override;
    void DoProtocolAfterDisconnect(const TConnection& connection) override;
    /// An unacknowledged message is due: written again as it was.
    void DoAcknowledgmentMessage(const TConnection& aConnection, const std::string& aText) override;

protected:
    /// Writes a server message to the connection, with a new id and an
    /// acknowledgment entry when acknowledgments are on.
    virtual void DoWriteMessage(const TConnection& aConnection, TqvtWSPresenceMessage& aMessage);

private:
    [[nodiscard]] TqvtWSPresenceMessage& RequestMessage(const TConnection& aConnection);
    /// The registered member `aID` when it belongs to `aConnection`, else null.
    [[nodiscard]] std::shared_ptr<TqvtWSPresenceMember> OwnMember(const TConnection& aConnection,
                                                                  const std::string& aID);
    void RemoveMember(const TConnection& aConnection,
                      const std::shared_ptr<TqvtWSPresenceMember>& aMember);
    void PruneChannel(const std::shared_ptr<TqvtWSPresenceChannel>& aChannel);
    /// The member whose id is the connection's GUID, then every other member
    /// registered through the connection, leave.
    void RemoveConnectionMembers(const TConnection& aConnection);

    struct TFailedWrite {
        TConnection Connection;
        std::string Text;
    };
    /// Writes to one member; a failure is noted in `aFailed` instead of raised.
    bool WriteToMember(const TConnection& aConnection, TqvtWSPresenceMessage& aMessage,
                       std::vector<TFailedWrite>& aFailed);
    /// Reports and drops each connection whose write failed, with its members.
    void DropFailedMembers(const std::vector<TFailedWrite>& aFailed);
    [[nodiscard]] bool AcknowledgmentsOn();

    const std::string FMessageKey;  // the request message's key in a connection's protocol data
    std::atomic<bool> FEncodeBase64{false};
    std::atomic<std::int32_t> FMaxMembers{64};
    std::atomic<std::int32_t> FMaxChannels{1024};
    std::once_flag FMembersOnce;
    std::once_flag FChannelsOnce;
    std::unique_ptr<TqvtWSPresenceMemberList> FMembers;
    std::unique_ptr<TqvtWSPresenceChannelList> FChannels;
};

}  // namespace qvt
