/*
 * Serves a presence protocol over WebSocket: connections register members, join them to named
 * channels, publish to a channel or to everybody, and list or invite members. DoEventMessage
 * parses a request and picks its handler by method name; the handler checks ownership, asks an
 * optional event handler for consent, changes the shared lists and then broadcasts. Two lazily
 * made lists, the roster of members and the channels, are shared by all connections and guarded by
 * their own locks. Event handlers may run between a check and the change it allows, so additions
 * are checked again under the lock.
 */
#include "protocols/qvtWebSocket_Protocol_Presence_Server.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <utility>
#include <vector>

#include "core/codec/qvtBase_Helpers.h"
#include "core/codec/qvtWebSocket_Const.h"

namespace qvt {

namespace {

using detail::TPresenceError;

/// The request message a connection keeps in its protocol data.
class TPresenceRequestItem : public TqvtQueueItemBase {
public:
    // One object serves request after request on the same connection, so nothing taken from it may
    // be kept by reference beyond the handling of one message.
    TqvtWSPresenceMessage Message;
};

std::int32_t CodeOf(TPresenceError error) {
    return static_cast<std::int32_t>(error);
}

/// Clears the broadcast flag however the broadcast ends.
class TBroadcastMark {
public:
    // The flag is set here and cleared in the destructor, so a message that outlives the
    // broadcast, such as a connection's reused request, does not keep it, even when an exception
    // leaves the loop. Copying is deleted because a second copy would clear the flag too early.
    explicit TBroadcastMark(TqvtWSPresenceMessage& message) : FMessage(message) {
        FMessage.SetBroadcast(true);
    }
    ~TBroadcastMark() { FMessage.SetBroadcast(false); }
    TBroadcastMark(const TBroadcastMark&) = delete;
    TBroadcastMark& operator=(const TBroadcastMark&) = delete;

private:
    TqvtWSPresenceMessage& FMessage;
};

}  // namespace

// The new GUID is the key under which this instance keeps its request message in a connection's
// protocol data, so two instances do not pick up each other's item.
TqvtWSProtocol_Presence_Server::TqvtWSProtocol_Presence_Server()
    : TqvtWSProtocol_Acknowledgment_Server_Base(PresenceProtocolToken),
      FMessageKey(NewGuidText()) {}

TqvtWSProtocol_Presence_Server::~TqvtWSProtocol_Presence_Server() {
    BeginDestroy();
    // The pointers are tested directly, not through Members() and Channels(), which would create a
    // list just to clear it when no client ever used it.
    if (FMembers) FMembers->Clear();
    if (FChannels) FChannels->Clear();
}

TqvtWSPresenceMemberList& TqvtWSProtocol_Presence_Server::Members() {
    // The list is made on first use. call_once makes concurrent first callers wait for one
    // construction, so they all get the same list.
    std::call_once(FMembersOnce,
                   [this] { FMembers = std::make_unique<TqvtWSPresenceMemberList>(true); });
    return *FMembers;
}

TqvtWSPresenceChannelList& TqvtWSProtocol_Presence_Server::Channels() {
    std::call_once(FChannelsOnce,
                   [this] { FChannels = std::make_unique<TqvtWSPresenceChannelList>(); });
    return *FChannels;
}

bool TqvtWSProtocol_Presence_Server::AcknowledgmentsOn() {
    return Acknowledgment().Enabled;
}

// Finds the connection's request message or creates it on first use. The cast yields null both
// when there is no item and when the item has another type, and both cases lead to a new one.
TqvtWSPresenceMessage& TqvtWSProtocol_Presence_Server::RequestMessage(
    const TConnection& aConnection) {
    auto item = std::dynamic_pointer_cast<TPresenceRequestItem>(
        GetProtocolDataItem(aConnection, FMessageKey));
    if (!item) {
        item = std::make_shared<TPresenceRequestItem>();
        // The Base64 setting is copied when the item is created; later calls return the stored
        // message without refreshing it here.
        item->Message.SetEncodeBase64(EncodeBase64());
        AddProtocolDataItem(aConnection, FMessageKey, item);
    }
    return item->Message;
}

// Returns null both for an unknown id and for an id that belongs to another connection. Callers
// therefore give the same answer to both, and a client cannot learn from it whether a foreign id
// is registered.
std::shared_ptr<TqvtWSPresenceMember> TqvtWSProtocol_Presence_Server::OwnMember(
    const TConnection& aConnection, const std::string& aID) {
    // Member ids travel to every member in broadcasts: knowing one must not
    // let another connection act for that member.
    auto member = Members().GetMember(aID);
    return member && member->BelongsTo(aConnection) ? member : nullptr;
}

// --- sending --------------------------------------------------------------------

namespace {

/// A fresh outgoing message of `aMethod`.
void StartMessage(TqvtWSPresenceMessage& message, const char* aMethod, bool encodeBase64) {
    message.DoEnterWrite(true);
    message.SetEncodeBase64(encodeBase64);
    message.Setmethod(aMethod);
}

}  // namespace

// With acknowledgments on, each call gives the message a new id and renders it again. A broadcast
// to three members thus produces three texts with three ids and three entries in the
// acknowledgment list, so each recipient is tracked separately. The id set here replaces the one
// the message had, including a client's id on a request that is passed on.
void TqvtWSProtocol_Presence_Server::DoWriteMessage(const TConnection& aConnection,
                                                    TqvtWSPresenceMessage& aMessage) {
    if (!aConnection) return;
    const bool acknowledged = AcknowledgmentsOn();
    std::string id;
    if (acknowledged) {
        id = NewGuidText();
        aMessage.SetID(id);
    }
    const std::string text = aMessage.Write();
    if (acknowledged) {
        // The entry is added before the write, so an acknowledgment that comes back at once
        // already finds it. It holds the same text that is written, id included. The id is moved
        // away here and must not be used afterwards.
        static_cast<void>(GetAcknowledgmentList().Add(
            std::make_shared<TqvtWSAckMessage>(aConnection, text, std::move(id))));
    }
    static_cast<void>(WriteConnectionData(aConnection, text));
}

// Writes the given text unchanged. Going through DoWriteMessage instead would assign a new id and
// add another entry to the acknowledgment list.
void TqvtWSProtocol_Presence_Server::DoAcknowledgmentMessage(const TConnection& aConnection,
                                                             const std::string& aText) {
    static_cast<void>(WriteConnectionData(aConnection, aText));
}

// Tells the client the GUID of its connection. That GUID is also the id assumed when a remove
// request names no member, in DoRemoveMember and DoRemoveChannelMember.
void TqvtWSProtocol_Presence_Server::DoSendSession(const TConnection& aConnection) {
    if (!aConnection) return;
    TqvtWSPresenceMessage message;
    StartMessage(message, detail::PresenceMethodSession, EncodeBase64());
    message.Msg().SetText(aConnection->Guid());
    DoWriteMessage(aConnection, message);
}

void TqvtWSProtocol_Presence_Server::DoSendAcknowledgment(const TConnection& aConnection,
                                                          const std::string& aID) {
    // Written directly, past DoWriteMessage, so an acknowledgment gets no entry in the list and
    // does not itself wait to be acknowledged.
    static_cast<void>(WriteConnectionData(aConnection, detail::PresenceAcknowledgmentText(aID)));
}

// Turns an exception from a write into a record in aFailed and returns false, so a loop over
// several recipients can go on. The caller hands the collected records to DropFailedMembers when
// its loop is done.
bool TqvtWSProtocol_Presence_Server::WriteToMember(const TConnection& aConnection,
                                                   TqvtWSPresenceMessage& aMessage,
                                                   std::vector<TFailedWrite>& aFailed) {
    try {
        DoWriteMessage(aConnection, aMessage);
        return true;
    } catch (const std::exception& e) {
        aFailed.push_back({aConnection, e.what()});
    } catch (...) {
        aFailed.push_back({aConnection, MsgPresenceWriteFailed});
    }
    return false;
}

// RemoveConnectionMembers broadcasts the departures, and those writes can fail too, so this
// function can be entered again through DoBroadcastMessage.
void TqvtWSProtocol_Presence_Server::DropFailedMembers(const std::vector<TFailedWrite>& aFailed) {
    // The member whose connection failed goes, not whoever made the
    // message: its connection is reported and dropped, and its members
    // leave the roster at once (its disconnect then finds none).
    for (const TFailedWrite& failed : aFailed) {
        NotifyConnectionError(failed.Connection, failed.Text);
        RemoveConnectionMembers(failed.Connection);
    }
}

// Sends to the members of aChannel, or to the whole roster when aChannel is null. The loop runs
// over members, not connections: a connection with two members in the list gets the message twice.
// The sender is not left out, so a newly registered member also receives its own announcement.
void TqvtWSProtocol_Presence_Server::DoBroadcastMessage(TqvtWSPresenceMessage& aMessage,
                                                        TqvtWSPresenceChannel* aChannel) {
    TqvtWSPresenceMemberList& list = aChannel ? aChannel->Members() : Members();
    std::vector<TFailedWrite> failed;
    {
        TqvtWSPresenceMemberList::TLocked items(list);
        // Walk a copy: a failed write may end a connection, and its members
        // then leave this very list.
        const TqvtWSPresenceMemberList::TItems targets = *items;
        TBroadcastMark mark(aMessage);
        for (const auto& member : targets) {
            const TConnection connection = member->Connection();
            // Members whose connection is gone or already closing stay in the list until their
            // disconnect is handled; they are passed over without counting as failed writes.
            if (!connection || connection->Disconnected() || connection->CloseCode() != 0) {
                continue;
            }
            // One member's failed write ends neither the broadcast nor the sender.
            static_cast<void>(WriteToMember(connection, aMessage, failed));
        }
    }
    // This waits until the list's lock is released. Dropping members calls PruneChannel, which
    // locks the channel list, and DoNewChannelMember locks the channel list before a channel's
    // members; doing it under a member list's lock would take the two in the opposite order.
    DropFailedMembers(failed);
}

// Builds the error answer, shows it to the event handler and then sends it. aChannel and aMember
// may be null; the part is then left unfilled and the handler gets a null pointer for it.
void TqvtWSProtocol_Presence_Server::DoErrorMemberChannel(const TConnection& aConnection,
                                                          std::int32_t aCode,
                                                          const TqvtWSPresenceChannel* aChannel,
                                                          const TqvtWSPresenceMember* aMember) {
    TqvtWSPresenceMessage message;
    StartMessage(message, detail::PresenceMethodErrorMemberChannel, EncodeBase64());
    if (aMember) message.Member().Assign(*aMember);
    if (aChannel) message.Channel().Assign(*aChannel);
    message.Error().SetCode(aCode);
    message.Error().SetText(detail::PresenceErrorText(aCode));
    // The handler receives pointers into the message itself and runs before the write, so what it
    // changes there is part of what gets written.
    DoEventErrorMemberChannel(aConnection.get(), &message.Error(),
                              aChannel ? &message.Channel() : nullptr,
                              aMember ? &message.Member() : nullptr);
    DoWriteMessage(aConnection, message);
}

// Works like DoErrorMemberChannel but also returns the text that was not published, so the client
// can tell which publish failed.
void TqvtWSProtocol_Presence_Server::DoErrorPublishMsg(const TConnection& aConnection,
                                                       std::int32_t aCode,
                                                       const TqvtWSPresenceMember* aMember,
                                                       const TqvtWSPresenceChannel* aChannel,
                                                       const std::string& aText) {
    TqvtWSPresenceMessage message;
    StartMessage(message, detail::PresenceMethodErrorPublishMsg, EncodeBase64());
    if (aMember) message.Member().Assign(*aMember);
    if (aChannel) message.Channel().Assign(*aChannel);
    message.Msg().SetText(aText);
    message.Error().SetCode(aCode);
    message.Error().SetText(detail::PresenceErrorText(aCode));
    DoEventErrorPublishMsg(aConnection.get(), &message.Error(), &message.Msg(),
                           aChannel ? &message.Channel() : nullptr,
                           aMember ? &message.Member() : nullptr);
    DoWriteMessage(aConnection, message);
}

// --- incoming -------------------------------------------------------------------

void TqvtWSProtocol_Presence_Server::DoEventMessage(const TConnection& connection,
                                                    const std::string& text) {
    // A true result means the raw text has been dealt with, and it is then not parsed as a
    // presence request.
    if (DoRawMessage(connection, text)) return;
    if (!connection) return;
    TqvtWSPresenceMessage& request = RequestMessage(connection);
    request.Read(text);
    const std::string method = request.method();
    // A request with an id is acknowledged on arrival, before it is carried out, so the
    // acknowledgment says nothing about success; a refusal follows as a separate error message.
    // Acknowledgments are exempt, otherwise two sides could go on acknowledging each other without
    // end.
    if (!request.ID().empty() && method != detail::PresenceMethodAcknowledgment) {
        DoSendAcknowledgment(connection, request.ID());
    }
    // The branches compare exact method names. A method that matches none of them falls through
    // the chain and gets no error answer.
    if (method == detail::PresenceMethodMemberNew) {
        DoNewMember(connection, request);
    } else if (method == detail::PresenceMethodMemberRemove) {
        DoRemoveMember(connection, request.Member().ID());
    } else if (method == detail::PresenceMethodChannelMemberNew) {
        DoNewChannelMember(connection, request);
    } else if (method == detail::PresenceMethodChannelMemberRemove) {
        DoRemoveChannelMember(connection, request.Channel().Name(), request.Member().ID());
    } else if (method == detail::PresenceMethodPublishMsg) {
        DoPublishMsg(connection, request);
    } else if (method == detail::PresenceMethodAcknowledgment) {
        // Only the connection a message went to can acknowledge it.
        TqvtWSAckMessageList& list = GetAcknowledgmentList();
        const auto entry = list.GetMessage(request.ID());
        // An id that is not in the list, for example one acknowledged twice, gives a null entry
        // and is ignored.
        if (entry && entry->SentTo(connection)) list.Delete(request.ID());
    } else if (method == detail::PresenceMethodGetMembers) {
        DoGetMembers(connection, request.Member(), request.Channel());
    } else if (method == detail::PresenceMethodChannelInvitation) {
        DoChannelInvitation(connection, request.Member(), request.Members(), request.Channel());
    }
}

// Registers a member in this order: look for a duplicate id, apply the limit, ask the handler, add
// under the lock, announce. The first lookup spares the handler a pointless call; the one under
// the lock is what keeps ids unique.
void TqvtWSProtocol_Presence_Server::DoNewMember(const TConnection& aConnection,
                                                 TqvtWSPresenceMessage& aRequest) {
    const std::string id = aRequest.Member().ID();
    if (const auto existing = Members().GetMember(id)) {
        DoErrorMemberChannel(aConnection, CodeOf(TPresenceError::MemberExists), nullptr,
                             existing.get());
        return;
    }
    // The connection is set before the Assign that makes the roster's entry. The later ownership
    // checks through BelongsTo depend on the member knowing its connection.
    aRequest.Member().SetConnection(aConnection);
    // The roster needs its own object, because the member inside the request is overwritten by the
    // connection's next message.
    auto member = std::make_shared<TqvtWSPresenceMember>();
    member->Assign(aRequest.Member());

    bool accept = true;
    // A limit of zero or less means no limit. With a limit of 2, a connection that owns one member
    // passes (1 < 2) and one that owns two is refused (2 < 2 is false). A refusal here skips the
    // handler, so the handler cannot overrule the limit.
    if (const std::int32_t limit = MaxMembersPerConnection(); limit > 0) {
        const auto all = Members().Snapshot();
        const auto owned = std::count_if(all.begin(), all.end(), [&](const auto& entry) {
            return entry->BelongsTo(aConnection);
        });
        accept = owned < limit;
    }
    if (accept) DoEventBeforeNewMember(aConnection.get(), member.get(), accept);
    if (!accept) {
        DoErrorMemberChannel(aConnection, CodeOf(TPresenceError::MemberDenied), nullptr,
                             member.get());
        return;
    }

    // Carries the conflicting entry out of the locked block, so that the error handler and the
    // write run after this lock is released.
    std::shared_ptr<TqvtWSPresenceMember> taken;
    {
        // Another connection may have registered the id while the handler ran.
        TqvtWSPresenceMemberList::TLocked items(Members());
        const auto at = std::find_if(items->begin(), items->end(),
                                     [&id](const auto& entry) { return entry->ID() == id; });
        if (at != items->end()) {
            taken = *at;
        } else {
            items->push_back(member);
        }
    }
    if (taken) {
        DoErrorMemberChannel(aConnection, CodeOf(TPresenceError::MemberExists), nullptr,
                             taken.get());
        return;
    }
    DoEventNewMember(aConnection.get(), member.get());
    DoBroadcastMessage(aRequest, nullptr);
}

// An empty id stands for the connection's GUID. If no member is found then, the request ends
// silently, since the client named nobody; a named id that is unknown or owned by another
// connection gets MemberNotExists.
void TqvtWSProtocol_Presence_Server::DoRemoveMember(const TConnection& aConnection,
                                                    const std::string& aID) {
    if (!aConnection) return;
    const std::string id = aID.empty() ? aConnection->Guid() : aID;
    const auto member = OwnMember(aConnection, id);
    if (!member) {
        if (!aID.empty()) {
            // The error carries a fresh member with just the id the client sent, so nothing about
            // another connection's member goes into the answer.
            TqvtWSPresenceMember named;
            named.SetID(aID);
            DoErrorMemberChannel(aConnection, CodeOf(TPresenceError::MemberNotExists), nullptr,
                                 &named);
        }
        return;
    }
    RemoveMember(aConnection, member);
}

// The handler runs first, while the member is still in the roster and its channels. The member
// then leaves the channels, then the roster, and only then is the departure broadcast, so it does
// not get its own notice. If the handler raises, nothing has been removed yet;
// RemoveConnectionMembers relies on its own fallback for that.
void TqvtWSProtocol_Presence_Server::RemoveMember(
    const TConnection& aConnection, const std::shared_ptr<TqvtWSPresenceMember>& aMember) {
    DoEventRemoveMember(aConnection.get(), aMember.get());
    TqvtWSPresenceMessage message;
    StartMessage(message, detail::PresenceMethodMemberRemove, EncodeBase64());
    message.Member().Assign(*aMember);
    DoRemoveMemberFromChannels(aConnection, aMember);
    Members().Remove(aMember.get());
    DoBroadcastMessage(message, nullptr);
}

void TqvtWSProtocol_Presence_Server::DoRemoveMemberFromChannels(
    const TConnection& /*aConnection*/, const std::shared_ptr<TqvtWSPresenceMember>& aMember) {
    if (!aMember) return;
    // A snapshot is walked because PruneChannel may erase the current channel from the list. The
    // snapshot also keeps that channel alive for the broadcast after it. If the member was the
    // only one there, the count drops to 0, the channel is pruned and the broadcast finds nobody
    // to write to.
    for (const auto& channel : Channels().Snapshot()) {
        if (!channel->Members().DeleteMember(aMember->ID())) continue;
        TqvtWSPresenceMessage message;
        StartMessage(message, detail::PresenceMethodChannelMemberRemove, EncodeBase64());
        message.Member().Assign(*aMember);
        message.Channel().Assign(*channel);
        PruneChannel(channel);
        DoBroadcastMessage(message, channel.get());
    }
}

void TqvtWSProtocol_Presence_Server::PruneChannel(
    const std::shared_ptr<TqvtWSPresenceChannel>& aChannel) {
    // Channels go with their last member, so names that clients make up do
    // not pile up for the life of the server.
    TqvtWSPresenceChannelList::TLocked channels(Channels());
    if (aChannel->Members().Count() != 0) return;
    // Erases by pointer, not by name, so another channel that has since been made under the same
    // name stays.
    std::erase(*channels, aChannel);
}

// Returns a channel that is in the list, or null after a refusal for which ChannelDenied has
// already been sent; the caller must not send a second error. The new channel has no members yet,
// as joining is left to the caller.
std::shared_ptr<TqvtWSPresenceChannel> TqvtWSProtocol_Presence_Server::DoNewChannel(
    const TConnection& aConnection, const std::string& aName, TqvtWSPresenceMember* aMember) {
    auto channel = std::make_shared<TqvtWSPresenceChannel>();
    channel->SetName(aName);
    const std::int32_t limit = MaxChannels();
    // Zero or less means no limit. With a limit of 100, the hundredth channel is still allowed (99
    // < 100) and the next is refused without asking the handler.
    bool accept = limit <= 0 || Channels().Count() < static_cast<std::size_t>(limit);
    if (accept) DoEventBeforeNewChannel(aConnection.get(), channel.get(), aMember, accept);
    if (!accept) {
        DoErrorMemberChannel(aConnection, CodeOf(TPresenceError::ChannelDenied), channel.get(),
                             aMember);
        return nullptr;
    }
    {
        TqvtWSPresenceChannelList::TLocked channels(Channels());
        // Another connection may have made the channel while the handler ran.
        const auto at =
            std::find_if(channels->begin(), channels->end(),
                         [&aName](const auto& entry) { return entry->Name() == aName; });
        // The channel that was made first wins and the local one is discarded, so two channels do
        // not share a name. OnNewChannel is not raised for the discarded one.
        if (at != channels->end()) return *at;
        channels->push_back(channel);
    }
    DoEventNewChannel(aConnection.get(), channel.get());
    return channel;
}

// Joins one of the connection's own members to a channel and makes the channel if its name is not
// known yet. As with new members, the check before the handler saves work, while the check under
// the lock decides.
void TqvtWSProtocol_Presence_Server::DoNewChannelMember(const TConnection& aConnection,
                                                        TqvtWSPresenceMessage& aRequest) {
    const auto member = OwnMember(aConnection, aRequest.Member().ID());
    if (!member) {
        DoErrorMemberChannel(aConnection, CodeOf(TPresenceError::MemberNotExists),
                             &aRequest.Channel(), &aRequest.Member());
        return;
    }
    // Replaces the member data the client sent with the registered data, because this same request
    // is broadcast to the channel below.
    aRequest.Member().Assign(*member);
    const std::string name = aRequest.Channel().Name();
    auto channel = Channels().GetChannel(name);
    if (!channel) {
        channel = DoNewChannel(aConnection, name, member.get());
        // DoNewChannel has already answered the client.
        if (!channel) return;
    }
    if (channel->Members().GetMember(member->ID())) {
        DoErrorMemberChannel(aConnection, CodeOf(TPresenceError::SubscriptionExists), channel.get(),
                             member.get());
        return;
    }
    bool accept = true;
    DoEventBeforeNewChannelMember(aConnection.get(), channel.get(), member.get(), accept);
    if (!accept) {
        DoErrorMemberChannel(aConnection, CodeOf(TPresenceError::SubscriptionDenied), channel.get(),
                             member.get());
        return;
    }
    bool joined = false;
    {
        // Finding the channel and adding the member happen under one lock on the channel list, so
        // PruneChannel cannot drop the channel in between. The channel list is locked first and
        // the channel's members second; other code that needs both should keep that order.
        TqvtWSPresenceChannelList::TLocked channels(Channels());
        // The channel may have lost its last member (and its place) meanwhile.
        const auto at = std::find_if(channels->begin(), channels->end(),
                                     [&name](const auto& entry) { return entry->Name() == name; });
        if (at == channels->end()) {
            // The same channel object is put back, without raising OnNewChannel a second time.
            channels->push_back(channel);
        } else {
            // The name may by now belong to a different object, if the old channel was pruned and
            // another connection made a new one. Joining the old object would leave the member in
            // a channel nobody can look up.
            channel = *at;
        }
        TqvtWSPresenceMemberList::TLocked items(channel->Members());
        const auto present = std::find_if(items->begin(), items->end(), [&](const auto& entry) {
            return entry->ID() == member->ID();
        });
        if (present == items->end()) {
            // Stores the pointer obtained from the roster, not a new copy of the member.
            items->push_back(member);
            joined = true;
        }
    }
    if (!joined) {
        DoErrorMemberChannel(aConnection, CodeOf(TPresenceError::SubscriptionExists), channel.get(),
                             member.get());
        return;
    }
    DoEventNewChannelMember(aConnection.get(), channel.get(), member.get());
    DoBroadcastMessage(aRequest, channel.get());
}

// Takes a member out of one channel and leaves it in the roster. An empty id stands for the
// connection's GUID, as in DoRemoveMember, but here a missing subscription is reported even then.
void TqvtWSProtocol_Presence_Server::DoRemoveChannelMember(const TConnection& aConnection,
                                                           const std::string& aName,
                                                           const std::string& aID) {
    if (!aConnection) return;
    const std::string id = aID.empty() ? aConnection->Guid() : aID;
    const auto channel = Channels().GetChannel(aName);
    if (!channel) {
        TqvtWSPresenceChannel named;
        named.SetName(aName);
        DoErrorMemberChannel(aConnection, CodeOf(TPresenceError::ChannelNotExists), &named,
                             nullptr);
        return;
    }
    const auto member = channel->Members().GetMember(id);
    if (!member || !member->BelongsTo(aConnection)) {
        // Looked up through OwnMember, so the error names the member only if it belongs to the
        // caller; for a foreign id the member part stays empty.
        const auto registered = OwnMember(aConnection, id);
        DoErrorMemberChannel(aConnection, CodeOf(TPresenceError::SubscriptionNotExists),
                             channel.get(), registered.get());
        return;
    }
    // The handler runs before the removal, so it still finds the member in the channel. If it
    // raises, the subscription stays as it was.
    DoEventRemoveChannelMember(aConnection.get(), channel.get(), member.get());
    channel->Members().Remove(member.get());
    TqvtWSPresenceMessage message;
    StartMessage(message, detail::PresenceMethodChannelMemberRemove, EncodeBase64());
    message.Member().Assign(*member);
    message.Channel().Assign(*channel);
    PruneChannel(channel);
    DoBroadcastMessage(message, nullptr);
}

void TqvtWSProtocol_Presence_Server::DoPublishMsg(const TConnection& aConnection,
                                                  TqvtWSPresenceMessage& aRequest) {
    // Copied before the handler sees the message. If the handler edits the text and then refuses,
    // PublishDenied still returns what the client sent.
    const std::string text = aRequest.Msg().Text();
    const auto member = OwnMember(aConnection, aRequest.Member().ID());
    if (!member) {
        DoErrorPublishMsg(aConnection, CodeOf(TPresenceError::MemberNotExists), nullptr, nullptr,
                          text);
        return;
    }
    const std::string name = aRequest.Channel().Name();
    bool accept = true;
    // An empty channel name addresses the whole roster, so no subscription is needed. A named
    // channel must exist and have the member in it, and each failed check has its own error code.
    if (name.empty()) {
        DoEventBeforePublishMsg(aConnection.get(), &aRequest.Msg(), nullptr, &aRequest.Member(),
                                accept);
        // A refused publish to everybody is dropped without an answer.
        if (accept) DoBroadcastMessage(aRequest, nullptr);
        return;
    }
    const auto channel = Channels().GetChannel(name);
    if (!channel) {
        DoErrorPublishMsg(aConnection, CodeOf(TPresenceError::ChannelNotExists), member.get(),
                          nullptr, text);
        return;
    }
    const auto entry = channel->Members().GetMember(member->ID());
    if (!entry) {
        DoErrorPublishMsg(aConnection, CodeOf(TPresenceError::SubscriptionNotExists), member.get(),
                          channel.get(), text);
        return;
    }
    // Recipients get the registered member and channel data in place of what the client put in the
    // request.
    aRequest.Member().Assign(*entry);
    aRequest.Channel().Assign(*channel);
    DoEventBeforePublishMsg(aConnection.get(), &aRequest.Msg(), channel.get(), entry.get(), accept);
    if (!accept) {
        DoErrorPublishMsg(aConnection, CodeOf(TPresenceError::PublishDenied), member.get(),
                          channel.get(), text);
        return;
    }
    DoBroadcastMessage(aRequest, channel.get());
}

// Answers with the whole roster when the channel name is empty, otherwise with the members of that
// channel. The asking member must belong to the connection but need not be in the channel.
void TqvtWSProtocol_Presence_Server::DoGetMembers(const TConnection& aConnection,
                                                  TqvtWSPresenceMember& aMember,
                                                  TqvtWSPresenceChannel& aChannel) {
    const auto member = OwnMember(aConnection, aMember.ID());
    if (!member) {
        DoErrorMemberChannel(aConnection, CodeOf(TPresenceError::MemberNotExists), nullptr,
                             &aMember);
        return;
    }
    bool accept = true;
    // The handler runs before the channel is looked up, so it may be given a name that does not
    // exist. It gets the request's own channel object, and the name is read again afterwards, so a
    // name it changes decides which list is sent.
    DoEventBeforeSendMembers(aConnection.get(), &aChannel, member.get(), accept);
    if (!accept) {
        DoErrorMemberChannel(aConnection, CodeOf(TPresenceError::SendMembersDenied), &aChannel,
                             member.get());
        return;
    }
    if (aChannel.Name().empty()) {
        DoSendMembers(aConnection, *member);
        return;
    }
    if (const auto channel = Channels().GetChannel(aChannel.Name())) {
        DoSendChannelMembers(aConnection, *member, *channel);
    } else {
        DoErrorMemberChannel(aConnection, CodeOf(TPresenceError::ChannelNotExists), &aChannel,
                             member.get());
    }
}

void TqvtWSProtocol_Presence_Server::DoSendChannelMembers(const TConnection& aConnection,
                                                          const TqvtWSPresenceMember& aMember,
                                                          TqvtWSPresenceChannel& aChannel) {
    TqvtWSPresenceMessage message;
    StartMessage(message, detail::PresenceMethodSendMembers, EncodeBase64());
    message.Member().Assign(aMember);
    message.Channel().Assign(aChannel);
    // Works on a snapshot, so the channel's member list is not locked while the answer is written.
    for (const auto& member : aChannel.Members().Snapshot())
        message.Members().AddMember(member);
    DoWriteMessage(aConnection, message);
}

void TqvtWSProtocol_Presence_Server::DoSendMembers(const TConnection& aConnection,
                                                   const TqvtWSPresenceMember& aMember) {
    TqvtWSPresenceMessage message;
    StartMessage(message, detail::PresenceMethodSendMembers, EncodeBase64());
    message.Member().Assign(aMember);
    // This lock lasts until the function returns, so the write happens under it, as it does in a
    // broadcast. Filling the message's own list under it keeps the roster's lock first.
    TqvtWSPresenceMemberList::TLocked items(Members());
    for (const auto& member : *items)
        message.Members().AddMember(member);
    DoWriteMessage(aConnection, message);
}

void TqvtWSProtocol_Presence_Server::DoChannelInvitation(const TConnection& /*aConnection*/,
                                                         const TqvtWSPresenceMember& aInviter,
                                                         TqvtWSPresenceMemberList& aInvitees,
                                                         const TqvtWSPresenceChannel& aChannel) {
    // A copy, not the list's lock: the roster's lock comes first wherever
    // both are held (broadcasts write messages under it).
    std::vector<TFailedWrite> failed;
    for (const auto& entry : aInvitees.Snapshot()) {
        // The request supplies only the ids; the connection to write to comes from the roster. An
        // id that is not registered, or whose connection is gone, is skipped and the inviter is
        // not told.
        const auto invitee = Members().GetMember(entry->ID());
        if (!invitee) continue;
        const TConnection target = invitee->Connection();
        if (!target || target->Disconnected()) continue;
        TqvtWSPresenceMessage message;
        StartMessage(message, detail::PresenceMethodChannelInvitation, EncodeBase64());
        message.Member().Assign(aInviter);
        message.Channel().Assign(aChannel);
        static_cast<void>(WriteToMember(target, message, failed));
    }
    // Runs after the loop, so one failed invitation does not hold back the others.
    DropFailedMembers(failed);
}

// --- connection events ------------------------------------------------------------

void TqvtWSProtocol_Presence_Server::DoEventConnect(const TConnection& connection) {
    // The client gets its session message before the base class handles the connect;
    // DoProtocolConnect does the two in the opposite order.
    DoSendSession(connection);
    if (!Broker()) TqvtWSProtocol_Acknowledgment_Server_Base::DoEventConnect(connection);
}

void TqvtWSProtocol_Presence_Server::DoEventDisconnect(const TConnection& connection,
                                                       std::int32_t code) {
    // The base class is called once on either path: after a normal removal, or from the catch
    // block before the exception is passed on.
    try {
        RemoveConnectionMembers(connection);
    } catch (...) {
        // A raising handler must not keep the connection's acknowledgments.
        TqvtWSProtocol_Acknowledgment_Server_Base::DoEventDisconnect(connection, code);
        throw;
    }
    TqvtWSProtocol_Acknowledgment_Server_Base::DoEventDisconnect(connection, code);
}

void TqvtWSProtocol_Presence_Server::DoProtocolConnect(const TConnection& connection) {
    TqvtWSProtocol_Acknowledgment_Server_Base::DoProtocolConnect(connection);
    DoSendSession(connection);
}

void TqvtWSProtocol_Presence_Server::DoProtocolDisconnect(const TConnection& connection) {
    TqvtWSProtocol_Acknowledgment_Server_Base::DoProtocolDisconnect(connection);
    // DoProtocolDisconnect, DoProtocolAfterDisconnect and DoEventDisconnect all remove members.
    // The work is driven by the roster, so once the members are gone a further call finds none and
    // raises no events or broadcasts.
    RemoveConnectionMembers(connection);
}

void TqvtWSProtocol_Presence_Server::DoProtocolAfterDisconnect(const TConnection& connection) {
    RemoveConnectionMembers(connection);
    TqvtWSProtocol_Acknowledgment_Server_Base::DoProtocolAfterDisconnect(connection);
}

// Removes the member registered under the connection's GUID first, then the others. Say a
// connection owns its GUID member, A and B, and OnRemoveMember raises for A: the GUID member
// leaves normally, A is removed by the fallback, B still leaves normally, and A's exception is
// raised at the end.
void TqvtWSProtocol_Presence_Server::RemoveConnectionMembers(const TConnection& aConnection) {
    if (!aConnection) return;
    // Every member of the connection goes, also those registered under ids
    // other than its GUID, and also when a handler raises on the way: a
    // member left behind could never be removed by anybody. The first
    // exception is raised again once all have gone.
    std::exception_ptr first;
    const auto removeAll = [&](const std::shared_ptr<TqvtWSPresenceMember>& member) {
        try {
            RemoveMember(aConnection, member);
        } catch (...) {
            if (!first) first = std::current_exception();
            // RemoveMember may have stopped at any step, so the fallback goes through all channels
            // again and then the roster. It sends no broadcasts and calls no event raisers, so
            // nothing of that kind can interrupt it.
            for (const auto& channel : Channels().Snapshot()) {
                if (channel->Members().DeleteMember(member->ID())) PruneChannel(channel);
            }
            Members().Remove(member.get());
        }
    };
    if (const auto own = OwnMember(aConnection, aConnection->Guid())) removeAll(own);
    // A new snapshot, taken after the GUID member has gone, so that member is not handled twice.
    // Removing entries while walking the live list would invalidate the iteration.
    for (const auto& member : Members().Snapshot()) {
        if (member->BelongsTo(aConnection)) removeAll(member);
    }
    if (first) std::rethrow_exception(first);
}

// --- event raisers ----------------------------------------------------------------

void TqvtWSProtocol_Presence_Server::DoEventBeforeNewMember(TqvtWSConnection* aConnection,
                                                            TqvtWSPresenceMember* aMember,
                                                            bool& Accept) {
    // Accept arrives as true and stays so when no handler is set, so registration is open by
    // default. The handler gets the object that will go into the roster, not a copy.
    if (OnBeforeNewMember) OnBeforeNewMember(aConnection, aMember, Accept);
}

void TqvtWSProtocol_Presence_Server::DoEventBeforeNewChannelMember(TqvtWSConnection* aConnection,
                                                                   TqvtWSPresenceChannel* aChannel,
                                                                   TqvtWSPresenceMember* aMember,
                                                                   bool& Accept) {
    // Raised before the locks are taken, so the channel may change or vanish while the handler
    // runs; DoNewChannelMember therefore looks it up again.
    if (OnBeforeNewChannelMember) OnBeforeNewChannelMember(aConnection, aChannel, aMember, Accept);
}

void TqvtWSProtocol_Presence_Server::DoEventBeforeNewChannel(TqvtWSConnection* aConnection,
                                                             TqvtWSPresenceChannel* aChannel,
                                                             TqvtWSPresenceMember* aMember,
                                                             bool& Accept) {
    // The channel is not in the list yet at this point, and a refusal discards it.
    if (OnBeforeNewChannel) OnBeforeNewChannel(aConnection, aChannel, aMember, Accept);
}

void TqvtWSProtocol_Presence_Server::DoEventBeforeSendMembers(TqvtWSConnection* aConnection,
                                                              TqvtWSPresenceChannel* aChannel,
                                                              TqvtWSPresenceMember* aMember,
                                                              bool& Accept) {
    // aChannel is never null here, but its name is empty when the client asks for the whole
    // roster.
    if (OnBeforeSendMembers) OnBeforeSendMembers(aConnection, aChannel, aMember, Accept);
}

void TqvtWSProtocol_Presence_Server::DoEventNewChannel(TqvtWSConnection* aConnection,
                                                       TqvtWSPresenceChannel* aChannel) {
    // The channel is already in the list, but the member that caused it has not joined yet and may
    // still be refused.
    if (OnNewChannel) OnNewChannel(aConnection, aChannel);
}

void TqvtWSProtocol_Presence_Server::DoEventNewChannelMember(TqvtWSConnection* aConnection,
                                                             TqvtWSPresenceChannel* aChannel,
                                                             TqvtWSPresenceMember* aMember) {
    // Raised once the member is in the channel and before the others are told.
    if (OnNewChannelMember) OnNewChannelMember(aConnection, aChannel, aMember);
}

void TqvtWSProtocol_Presence_Server::DoEventNewMember(TqvtWSConnection* aConnection,
                                                      TqvtWSPresenceMember* aMember) {
    // The member is already in the roster, but its arrival has not been broadcast yet.
    if (OnNewMember) OnNewMember(aConnection, aMember);
}

void TqvtWSProtocol_Presence_Server::DoEventRemoveChannelMember(TqvtWSConnection* aConnection,
                                                                TqvtWSPresenceChannel* aChannel,
                                                                TqvtWSPresenceMember* aMember) {
    if (OnRemoveChannelMember) OnRemoveChannelMember(aConnection, aChannel, aMember);
}

void TqvtWSProtocol_Presence_Server::DoEventRemoveMember(TqvtWSConnection* aConnection,
                                                         TqvtWSPresenceMember* aMember) {
    // On a disconnect this is raised for a connection that is going away. An exception from the
    // handler does not stop the removal there, but in a removal requested by the client it does.
    if (OnRemoveMember) OnRemoveMember(aConnection, aMember);
}

void TqvtWSProtocol_Presence_Server::DoEventBeforePublishMsg(TqvtWSConnection* aConnection,
                                                             TqvtWSPresenceMsg* aMsg,
                                                             TqvtWSPresenceChannel* aChannel,
                                                             TqvtWSPresenceMember* aMember,
                                                             bool& Accept) {
    // aChannel is null for a publish to everybody. aMsg is part of the message that is broadcast,
    // so a handler can change the text before it goes out.
    if (OnBeforePublishMsg) OnBeforePublishMsg(aConnection, aMsg, aChannel, aMember, Accept);
}

void TqvtWSProtocol_Presence_Server::DoEventErrorMemberChannel(TqvtWSConnection* aConnection,
                                                               TqvtWSPresenceError* aError,
                                                               TqvtWSPresenceChannel* aChannel,
                                                               TqvtWSPresenceMember* aMember) {
    // aChannel and aMember are null when the error does not concern one, so a handler must test
    // them before use.
    if (OnErrorMemberChannel) OnErrorMemberChannel(aConnection, aError, aChannel, aMember);
}

void TqvtWSProtocol_Presence_Server::DoEventErrorPublishMsg(TqvtWSConnection* aConnection,
                                                            TqvtWSPresenceError* aError,
                                                            TqvtWSPresenceMsg* aMsg,
                                                            TqvtWSPresenceChannel* aChannel,
                                                            TqvtWSPresenceMember* aMember) {
    // aMsg holds the text that was refused. As in OnErrorMemberChannel, aChannel and aMember can
    // be null, for example both of them when the publishing member is not the connection's own.
    if (OnErrorPublishMsg) OnErrorPublishMsg(aConnection, aError, aMsg, aChannel, aMember);
}

}  // namespace qvt
