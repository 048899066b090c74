// The presence protocol server over the real server: raw clients that
// negotiated the presence token register members, join and leave channels,
// publish, ask for member lists and invite, and read exactly what the server
// writes back. A socket delivers in order, so "nothing was sent" is shown by
// the next message being the answer to a later request.
#include "protocols/qvtWebSocket_Protocol_Presence_Server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "server/qvtWebSocket_Server.h"
#include "support/ProtocolServerFixtures.h"
#include "support/WaitUntil.h"
#include "unit/server/ServerClient.h"

namespace qvt {
namespace {

using detail::TPresenceFields;
using test::TRawClient;
using test::WaitUntil;

/// One client of the protocol and the session id the server gave it.
struct TPeer {
    std::unique_ptr<TRawClient> Client;
    std::string Guid;
};

std::string Request(const std::string& method, const std::string& body,
                    const std::string& id = {}) {
    std::string text = R"({"jsonrpc":"2.0","method":")" + method + "\"";
    if (!body.empty()) text += "," + body;
    if (!id.empty()) text += R"(,"id":")" + id + "\"";
    return text + "}";
}
std::string MemberPart(const std::string& id, const std::string& name = "n",
                       const std::string& info = "i") {
    return R"("member":{"id":")" + id + R"(","name":")" + name + R"(","info":")" + info + "\"}";
}
std::string ChannelPart(const std::string& name) {
    return R"("channel":{"name":")" + name + "\"}";
}
std::string MessagePart(const std::string& text) {
    return R"("message":{"text":")" + text + "\"}";
}

class PresenceServerLive : public test::TProtocolServerTest<TqvtWSProtocol_Presence_Server> {
protected:
    void SetUp() override {
        CreateServer();
        Protocol = std::make_unique<TqvtWSProtocol_Presence_Server>();
        Protocol->BeginLoading();
        Configure(*Protocol);
        Protocol->SetServer(Server.get());
        Protocol->Loaded();
        Listen();
    }
    /// Options set while loading.
    virtual void Configure(TqvtWSProtocol_Presence_Server&) {}

    /// A client that negotiated the token and read its session message.
    TPeer Join() {
        TPeer peer;
        peer.Client = test::Negotiate(Port, PresenceProtocolToken);
        const TPresenceFields session = Next(peer);
        EXPECT_EQ(session.Fmethod, detail::PresenceMethodSession);
        peer.Guid = session.MsgText;
        EXPECT_EQ(peer.Guid.size(), 32U);
        return peer;
    }
    /// A client with the member `id` registered (its own member@new read).
    TPeer JoinAs(const std::string& id, std::vector<TPeer*> others = {}) {
        TPeer peer = Join();
        Send(peer, Request(detail::PresenceMethodMemberNew, MemberPart(id)));
        EXPECT_EQ(Next(peer).Fmethod, detail::PresenceMethodMemberNew);
        for (TPeer* other : others)
            EXPECT_EQ(Next(*other).Member.ID, id);
        return peer;
    }
    static void Send(TPeer& peer, const std::string& text) {
        ASSERT_TRUE(peer.Client->Send(test::ClientFrame(0x81, text)));
    }
    /// The raw text of the next message.
    static std::string NextText(TPeer& peer) {
        const auto frame = peer.Client->ReadFrame();
        if (!frame || frame->Opcode() != 1) {
            ADD_FAILURE() << "no text message";
            return std::string();
        }
        return frame->Payload;
    }
    static TPresenceFields Next(TPeer& peer) {
        TqvtJSON root;
        root.Read(NextText(peer));
        TPresenceFields fields;
        detail::ReadPresence(root, fields);
        return fields;
    }
    /// Sends `request` and expects the error message it gets back.
    static TPresenceFields Refused(TPeer& peer, const std::string& request) {
        Send(peer, request);
        return Next(peer);
    }
};

TEST_F(PresenceServerLive, NewMemberReachesEveryMemberAndSecondIdIsRefused) {
    TPeer a = JoinAs("ann");
    TPeer b = JoinAs("bob", {&a});
    // The same id from another connection: error 1 carrying the first member.
    const TPresenceFields error =
        Refused(b, Request(detail::PresenceMethodMemberNew, MemberPart("ann", "other", "x")));
    EXPECT_EQ(error.Fmethod, detail::PresenceMethodErrorMemberChannel);
    EXPECT_EQ(error.ErrorCode, 1);
    EXPECT_EQ(error.ErrorText, "Member already exists.");
    EXPECT_EQ(error.Member, (detail::TPresenceMemberFields{"ann", "n", "i"}));
    ASSERT_TRUE(Protocol->Members().GetMember("ann"));
    EXPECT_EQ(Protocol->Members().GetMember("ann")->Connection()->Guid(), a.Guid);
    EXPECT_EQ(Protocol->Members().Count(), 2U);
}

// Refusals and inconsistencies go to the sender only, with the code's text.
TEST_F(PresenceServerLive, ErrorsAnswerTheSenderWithCodeTextAndObjects) {
    TPeer a = JoinAs("ann");
    TPeer b = JoinAs("bob", {&a});
    Send(a, Request(detail::PresenceMethodChannelMemberNew,
                    MemberPart("ann") + "," + ChannelPart("red")));
    ASSERT_EQ(Next(a).Fmethod, detail::PresenceMethodChannelMemberNew);
    Send(b, Request(detail::PresenceMethodChannelMemberNew,
                    MemberPart("bob") + "," + ChannelPart("blue")));
    ASSERT_EQ(Next(b).Fmethod, detail::PresenceMethodChannelMemberNew);

    struct TRow {
        const char* Name;
        std::string Request;
        const char* Method;
        std::int32_t Code;
        std::string MemberId;
        std::string Channel;
        std::string Text;
    };
    const char* memberError = detail::PresenceMethodErrorMemberChannel;
    const char* publishError = detail::PresenceMethodErrorPublishMsg;
    const std::vector<TRow> rows = {
        {"join twice",
         Request(detail::PresenceMethodChannelMemberNew,
                 MemberPart("ann") + "," + ChannelPart("red")),
         memberError, 11, "ann", "red", ""},
        {"leave unknown channel",
         Request(detail::PresenceMethodChannelMemberRemove,
                 MemberPart("ann") + "," + ChannelPart("green")),
         memberError, 5, "", "green", ""},
        {"leave channel not in",
         Request(detail::PresenceMethodChannelMemberRemove,
                 MemberPart("ann") + "," + ChannelPart("blue")),
         memberError, 12, "ann", "blue", ""},
        {"remove unknown member", Request(detail::PresenceMethodMemberRemove, MemberPart("zed")),
         memberError, 3, "zed", "", ""},
        {"join as unknown member",
         Request(detail::PresenceMethodChannelMemberNew,
                 MemberPart("zed") + "," + ChannelPart("red")),
         memberError, 3, "zed", "red", ""},
        {"members of unknown channel",
         Request(detail::PresenceMethodGetMembers, MemberPart("ann") + "," + ChannelPart("green")),
         memberError, 5, "ann", "green", ""},
        {"publish as unknown member",
         Request(detail::PresenceMethodPublishMsg,
                 MessagePart("hi") + "," + ChannelPart("red") + "," + MemberPart("zed")),
         publishError, 3, "", "", "hi"},
        {"publish to unknown channel",
         Request(detail::PresenceMethodPublishMsg,
                 MessagePart("hi") + "," + ChannelPart("green") + "," + MemberPart("ann")),
         publishError, 5, "ann", "", "hi"},
        {"publish to channel not in",
         Request(detail::PresenceMethodPublishMsg,
                 MessagePart("hi") + "," + ChannelPart("blue") + "," + MemberPart("ann")),
         publishError, 12, "ann", "blue", "hi"},
        // Another connection's member: ids are public, so they grant nothing.
        {"remove another's member", Request(detail::PresenceMethodMemberRemove, MemberPart("bob")),
         memberError, 3, "bob", "", ""},
        {"leave for another's member",
         Request(detail::PresenceMethodChannelMemberRemove,
                 MemberPart("bob") + "," + ChannelPart("blue")),
         memberError, 12, "", "blue", ""},
        {"publish as another's member",
         Request(detail::PresenceMethodPublishMsg,
                 MessagePart("hi") + "," + ChannelPart("blue") + "," + MemberPart("bob")),
         publishError, 3, "", "", "hi"},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.Name);
        const TPresenceFields error = Refused(a, row.Request);
        EXPECT_EQ(error.Fmethod, row.Method);
        EXPECT_EQ(error.ErrorCode, row.Code);
        EXPECT_EQ(error.ErrorText, detail::PresenceErrorText(row.Code));
        EXPECT_EQ(error.Member.ID, row.MemberId);
        EXPECT_EQ(error.ChannelName, row.Channel);
        EXPECT_EQ(error.MsgText, row.Text);
    }
    // Nothing of that reached the other client, and the roster is unchanged.
    Send(b, Request(detail::PresenceMethodGetMembers, MemberPart("bob") + "," + ChannelPart("")));
    const TPresenceFields list = Next(b);
    EXPECT_EQ(list.Fmethod, detail::PresenceMethodSendMembers);
    ASSERT_EQ(list.Members.size(), 2U);
    EXPECT_EQ(list.Members[0].ID, "ann");
    EXPECT_EQ(list.Members[1].ID, "bob");
}

TEST_F(PresenceServerLive, RefusedJoinKeepsMemberAndNewChannel) {
    Protocol->OnBeforeNewChannelMember = [](TqvtWSConnection*, TqvtWSPresenceChannel* channel,
                                            TqvtWSPresenceMember*,
                                            bool& accept) { accept = channel->Name() != "closed"; };
    TPeer a = JoinAs("ann");
    const TPresenceFields error =
        Refused(a, Request(detail::PresenceMethodChannelMemberNew,
                           MemberPart("ann") + "," + ChannelPart("closed")));
    EXPECT_EQ(error.ErrorCode, 10);
    EXPECT_EQ(error.ErrorText, "Create Subscription request has been denied.");
    EXPECT_EQ(error.ChannelName, "closed");
    ASSERT_TRUE(Protocol->Channels().GetChannel("closed"));
    EXPECT_EQ(Protocol->Channels().GetChannel("closed")->Members().Count(), 0U);
    // Still registered and usable.
    Send(a, Request(detail::PresenceMethodChannelMemberNew,
                    MemberPart("ann") + "," + ChannelPart("open")));
    EXPECT_EQ(Next(a).ChannelName, "open");
}

TEST_F(PresenceServerLive, RefusedAndLimitedChannelsAnswerCode6) {
    Protocol->SetMaxChannels(2);
    Protocol->OnBeforeNewChannel = [](TqvtWSConnection*, TqvtWSPresenceChannel* channel,
                                      TqvtWSPresenceMember*,
                                      bool& accept) { accept = channel->Name() != "no"; };
    TPeer a = JoinAs("ann");
    const auto join = [&](const std::string& channel) {
        Send(a, Request(detail::PresenceMethodChannelMemberNew,
                        MemberPart("ann") + "," + ChannelPart(channel)));
        return Next(a);
    };
    const TPresenceFields refused = join("no");
    EXPECT_EQ(refused.ErrorCode, 6);
    EXPECT_EQ(refused.ErrorText, "");
    EXPECT_EQ(join("c1").Fmethod, detail::PresenceMethodChannelMemberNew);
    EXPECT_EQ(join("c2").Fmethod, detail::PresenceMethodChannelMemberNew);
    EXPECT_EQ(join("c3").ErrorCode, 6);
    EXPECT_EQ(Protocol->Channels().Count(), 2U);
    // A channel goes with its last member, which makes room again.
    Send(a, Request(detail::PresenceMethodChannelMemberRemove,
                    MemberPart("ann") + "," + ChannelPart("c1")));
    EXPECT_EQ(Next(a).Fmethod, detail::PresenceMethodChannelMemberRemove);
    EXPECT_FALSE(Protocol->Channels().GetChannel("c1"));
    EXPECT_EQ(join("c3").Fmethod, detail::PresenceMethodChannelMemberNew);
}

TEST_F(PresenceServerLive, MembersPerConnectionAreLimited) {
    Protocol->SetMaxMembersPerConnection(2);
    TPeer a = JoinAs("m1");
    Send(a, Request(detail::PresenceMethodMemberNew, MemberPart("m2")));
    // One copy per member, and both members are a's.
    EXPECT_EQ(Next(a).Member.ID, "m2");
    EXPECT_EQ(Next(a).Member.ID, "m2");
    const TPresenceFields error =
        Refused(a, Request(detail::PresenceMethodMemberNew, MemberPart("m3")));
    EXPECT_EQ(error.ErrorCode, 2);
    EXPECT_EQ(error.Member.ID, "m3");
    EXPECT_FALSE(Protocol->Members().GetMember("m3"));
}

TEST_F(PresenceServerLive, PublishReachesTheChannelOrEverybody) {
    bool refuseAll = false;
    Protocol->OnBeforePublishMsg = [&](TqvtWSConnection*, TqvtWSPresenceMsg*,
                                       TqvtWSPresenceChannel* channel, TqvtWSPresenceMember*,
                                       bool& accept) {
        if (!channel && refuseAll) accept = false;
        if (channel && channel->Name() == "quiet") accept = false;
    };
    TPeer a = JoinAs("ann");
    TPeer b = JoinAs("bob", {&a});
    TPeer c = JoinAs("cid", {&a, &b});
    Send(a, Request(detail::PresenceMethodChannelMemberNew,
                    MemberPart("ann", "Name") + "," + ChannelPart("red")));
    EXPECT_EQ(Next(a).Member.ID, "ann");
    Send(b, Request(detail::PresenceMethodChannelMemberNew,
                    MemberPart("bob", "Name") + "," + ChannelPart("red")));
    EXPECT_EQ(Next(a).Member.ID, "bob");
    EXPECT_EQ(Next(b).Member.ID, "bob");

    // To a channel: its members, the sender included, with the registered member.
    Send(a,
         Request(detail::PresenceMethodPublishMsg,
                 MessagePart("to red") + "," + ChannelPart("red") + "," + MemberPart("ann", "X")));
    for (TPeer* p : {&a, &b}) {
        const TPresenceFields got = Next(*p);
        EXPECT_EQ(got.Fmethod, detail::PresenceMethodPublishMsg);
        EXPECT_EQ(got.MsgText, "to red");
        EXPECT_EQ(got.ChannelName, "red");
        EXPECT_EQ(got.Member, (detail::TPresenceMemberFields{"ann", "n", "i"}));
    }
    // Without a channel (and without the channel of the earlier join, which
    // the connection's request message must not keep): everybody, as sent.
    Send(a, Request(detail::PresenceMethodPublishMsg,
                    MessagePart("to all") + "," + MemberPart("ann", "X")));
    for (TPeer* p : {&a, &b, &c}) {
        const TPresenceFields got = Next(*p);
        EXPECT_EQ(got.MsgText, "to all");
        EXPECT_EQ(got.ChannelName, "");
        EXPECT_EQ(got.Member.Name, "X");
    }
    // A refused channel publish answers 20; a refused one to everybody nothing.
    Join();  // not a member: receives nothing
    Protocol->Channels().GetChannel("red")->SetName("red");
    Send(a, Request(detail::PresenceMethodChannelMemberNew,
                    MemberPart("ann") + "," + ChannelPart("quiet")));
    EXPECT_EQ(Next(a).ChannelName, "quiet");
    const TPresenceFields denied = Refused(
        a, Request(detail::PresenceMethodPublishMsg,
                   MessagePart("psst") + "," + ChannelPart("quiet") + "," + MemberPart("ann")));
    EXPECT_EQ(denied.ErrorCode, 20);
    EXPECT_EQ(denied.MsgText, "psst");
    refuseAll = true;
    Send(a, Request(detail::PresenceMethodPublishMsg,
                    MessagePart("dropped") + "," + MemberPart("ann")));
    Send(a,
         Request(detail::PresenceMethodGetMembers, MemberPart("ann") + "," + ChannelPart("red")));
    const TPresenceFields list = Next(a);
    EXPECT_EQ(list.Fmethod, detail::PresenceMethodSendMembers);
    EXPECT_EQ(list.ChannelName, "red");
    ASSERT_EQ(list.Members.size(), 2U);
    EXPECT_EQ(list.Members[1].ID, "bob");
}

TEST_F(PresenceServerLive, GetMembersRefusalAndInvitation) {
    Protocol->OnBeforeSendMembers = [](TqvtWSConnection*, TqvtWSPresenceChannel* channel,
                                       TqvtWSPresenceMember*,
                                       bool& accept) { accept = channel->Name() != "secret"; };
    TPeer a = JoinAs("ann");
    TPeer b = JoinAs("bob", {&a});
    const TPresenceFields error = Refused(
        a,
        Request(detail::PresenceMethodGetMembers, MemberPart("ann") + "," + ChannelPart("secret")));
    EXPECT_EQ(error.ErrorCode, 30);
    EXPECT_EQ(error.ErrorText, "");
    // Invitees by id: registered ones get it, unknown ids are skipped; the
    // inviter need not be registered.
    Send(a, Request(detail::PresenceMethodChannelInvitation,
                    ChannelPart("party") + "," + MemberPart("ghost", "G") +
                        R"(,"members":[{"id":"nobody"},{"id":"qvt@b64:Ym9i"}])"));
    const TPresenceFields invitation = Next(b);
    EXPECT_EQ(invitation.Fmethod, detail::PresenceMethodChannelInvitation);
    EXPECT_EQ(invitation.ChannelName, "party");
    EXPECT_EQ(invitation.Member.ID, "ghost");
    EXPECT_TRUE(invitation.Members.empty());
    // The inviter got nothing: its next message answers its next request.
    Send(a, Request(detail::PresenceMethodGetMembers, MemberPart("ann") + "," + ChannelPart("")));
    EXPECT_EQ(Next(a).Fmethod, detail::PresenceMethodSendMembers);
}

TEST_F(PresenceServerLive, ClosingConnectionTakesItsMembersOutOfRosterAndChannels) {
    TPeer a = JoinAs("ann");
    TPeer b = Join();
    // b's member has b's session id; a second one of b has another id.
    Send(b, Request(detail::PresenceMethodMemberNew, MemberPart(b.Guid, "Bob")));
    EXPECT_EQ(Next(a).Member.ID, b.Guid);
    EXPECT_EQ(Next(b).Member.ID, b.Guid);
    Send(b, Request(detail::PresenceMethodMemberNew, MemberPart("bob-2")));
    EXPECT_EQ(Next(a).Member.ID, "bob-2");
    Send(a, Request(detail::PresenceMethodChannelMemberNew,
                    MemberPart("ann") + "," + ChannelPart("red")));
    EXPECT_EQ(Next(a).Member.ID, "ann");
    Send(b, Request(detail::PresenceMethodChannelMemberNew,
                    MemberPart(b.Guid) + "," + ChannelPart("red")));
    EXPECT_EQ(Next(a).Member.ID, b.Guid);
    b.Client.reset();

    const TPresenceFields leave = Next(a);
    EXPECT_EQ(leave.Fmethod, detail::PresenceMethodChannelMemberRemove);
    EXPECT_EQ(leave.Member.ID, b.Guid);
    EXPECT_EQ(leave.ChannelName, "red");
    const TPresenceFields removed = Next(a);
    EXPECT_EQ(removed.Fmethod, detail::PresenceMethodMemberRemove);
    EXPECT_EQ(removed.Member, (detail::TPresenceMemberFields{b.Guid, "Bob", "i"}));
    EXPECT_EQ(Next(a).Member.ID, "bob-2");
    ASSERT_TRUE(WaitUntil([&] { return Protocol->Members().Count() == 1; }));
    EXPECT_TRUE(Protocol->Members().GetMember("ann"));
    EXPECT_EQ(Protocol->Channels().GetChannel("red")->Members().Count(), 1U);
}

TEST_F(PresenceServerLive, BadVersionDropsTheConnection) {
    TPeer a = Join();
    Send(a, R"({"jsonrpc":"1.0","method":"qvt@presence@member@new"})");
    EXPECT_TRUE(a.Client->ReadToClose().has_value());
}

TEST_F(PresenceServerLive, HandlersMayChangeTheRosterTheyAreTold) {
    // A handler that removes members while a removal walks the channels.
    TPeer a = JoinAs("ann");
    TPeer b = JoinAs("bob", {&a});
    Protocol->OnRemoveMember = [&](TqvtWSConnection*, TqvtWSPresenceMember* member) {
        if (member->ID() == "ann") Protocol->Channels().DeleteMember("bob");
    };
    Send(a, Request(detail::PresenceMethodChannelMemberNew,
                    MemberPart("ann") + "," + ChannelPart("red")));
    EXPECT_EQ(Next(a).ChannelName, "red");
    Send(a, Request(detail::PresenceMethodMemberRemove, MemberPart("ann")));
    EXPECT_EQ(Next(b).Fmethod, detail::PresenceMethodMemberRemove);
    EXPECT_EQ(Protocol->Members().Count(), 1U);
}

class PresenceServerMarked : public PresenceServerLive {
    void Configure(TqvtWSProtocol_Presence_Server& presence) override {
        presence.SetEncodeBase64(true);
    }
};

TEST_F(PresenceServerMarked, EveryServerStringButJsonrpcIsMarked) {
    TPeer a = Join();
    // Marked values from the client are decoded before use; a marker later
    // in the text is text.
    Send(a, Request(detail::PresenceMethodMemberNew,
                    R"("member":{"id":"qvt@b64:YW5u","name":"x qvt@b64:YW5u","info":""})"));
    const std::string text = NextText(a);
    EXPECT_EQ(text,
              R"({"jsonrpc":"2.0","method":"qvt@b64:cXZ0QHByZXNlbmNlQG1lbWJlckBuZXc=",)"
              R"("member":{"id":"qvt@b64:YW5u","name":"qvt@b64:eCBxdnRAYjY0OllXNXU=","info":""}})");
    EXPECT_TRUE(Protocol->Members().GetMember("ann"));
    const TPresenceFields error =
        Refused(a, Request(detail::PresenceMethodMemberRemove, MemberPart("zed")));
    EXPECT_EQ(error.ErrorCode, 3);
    EXPECT_EQ(error.ErrorText, "Member not exists.");
}

TEST_F(PresenceServerMarked, SessionIsMarked) {
    TPeer a;
    a.Client = std::make_unique<TRawClient>(Port);
    ASSERT_TRUE(a.Client->Send(test::UpgradeRequest(
        "/", std::string("Sec-WebSocket-Protocol: ") + PresenceProtocolToken + "\r\n")));
    ASSERT_TRUE(a.Client->ReadHead());
    const std::string text = NextText(a);
    EXPECT_NE(text.find(R"("message":{"text":"qvt@b64:)"), std::string::npos) << text;
    EXPECT_EQ(text.find("\"id\""), std::string::npos);
}

class PresenceServerAcknowledged : public PresenceServerLive {
protected:
    std::size_t AckCount() {
        TqvtWSAckMessageList::TLocked items(Protocol->GetAcknowledgmentList());
        return items->size();
    }

private:
    void Configure(TqvtWSProtocol_Presence_Server& presence) override {
        presence.Acknowledgment().Enabled = true;
        presence.Acknowledgment().Interval = 3600;  // no resend during a test
    }
};

TEST_F(PresenceServerAcknowledged, EachCopyHasItsOwnEntryAndAcknowledgmentsAreExact) {
    TPeer a = JoinAs("ann");
    TPeer b = JoinAs("bob", {&a});
    // Sessions (3) and member@new copies (1 + 2) await acknowledgment; the
    // requests carried no "id", so none of them was acknowledged.
    TPeer c = Join();
    ASSERT_TRUE(WaitUntil([&] { return AckCount() == 3U + 3U; }));
    Send(c, Request(detail::PresenceMethodMemberNew, MemberPart("cid")));
    std::set<std::string> ids;
    std::string cId;
    for (TPeer* p : {&a, &b, &c}) {
        const TPresenceFields copy = Next(*p);
        EXPECT_EQ(copy.Member.ID, "cid");
        ids.insert(copy.Fid);
        if (p == &c) cId = copy.Fid;
    }
    // A broadcast to three members: three entries with three ids.
    EXPECT_EQ(ids.size(), 3U);
    EXPECT_EQ(AckCount(), 9U);
    for (const std::string& id : ids)
        EXPECT_TRUE(Protocol->GetAcknowledgmentList().GetMessage(id)) << id;

    // An acknowledgment from another connection removes nothing; c's own
    // removes that entry only.
    Send(a, Request(detail::PresenceMethodAcknowledgment, "", cId));
    Send(c, Request(detail::PresenceMethodAcknowledgment, "", cId));
    // A client message with an id is acknowledged with that id, never marked.
    Send(c, Request(detail::PresenceMethodGetMembers, MemberPart("cid") + "," + ChannelPart(""),
                    "q1"));
    EXPECT_EQ(NextText(c), R"({"jsonrpc":"2.0","method":"qvt@presence@acknowledgment","id":"q1"})");
    const TPresenceFields list = Next(c);
    EXPECT_EQ(list.Fmethod, detail::PresenceMethodSendMembers);
    EXPECT_EQ(list.Members.size(), 3U);
    EXPECT_FALSE(Protocol->GetAcknowledgmentList().GetMessage(cId));
    // a's acknowledgment was handled before a's next request is answered.
    Send(a, Request(detail::PresenceMethodGetMembers, MemberPart("ann") + "," + ChannelPart("")));
    static_cast<void>(Next(a));
    // 9 - 1 acknowledged + 2 member lists.
    EXPECT_EQ(AckCount(), 10U);
}

// --- the message object --------------------------------------------------------

TEST(TqvtWSPresenceMessage, ReadStartsFromEmptyFieldsAndBroadcastKeepsThem) {
    TqvtWSPresenceMessage m;
    m.Read(Request(detail::PresenceMethodChannelMemberNew,
                   MemberPart("a") + "," + ChannelPart("red"), "1"));
    EXPECT_EQ(m.Channel().Name(), "red");
    m.Read(Request(detail::PresenceMethodPublishMsg, MessagePart("hi") + "," + MemberPart("a")));
    EXPECT_EQ(m.Channel().Name(), "");
    EXPECT_EQ(m.ID(), "");
    EXPECT_EQ(m.Msg().Text(), "hi");

    m.SetBroadcast(true);
    const std::string first = m.Write();
    EXPECT_EQ(m.Write(), first);
    m.SetBroadcast(false);
    EXPECT_EQ(m.Msg().Text(), "hi");
    static_cast<void>(m.Write());
    EXPECT_EQ(m.Msg().Text(), "");
    // A failed read leaves the read phase: the next text is read.
    EXPECT_THROW(m.Read(R"({"jsonrpc":"1.0"})"), TqvtWSException);
    EXPECT_FALSE(m.IsReading());
    m.Read(Request(detail::PresenceMethodMemberNew, MemberPart("b")));
    EXPECT_EQ(m.Member().ID(), "b");
}

TEST(TqvtWSPresenceMessage, ValueAccessUnmarksAndMarks) {
    TqvtWSPresenceMessage m;
    m.DoEnterWrite(true);
    m.SetEncodeBase64(true);
    m.DoWriteJSONValue("jsonrpc", "2.0");
    m.DoWriteJSONValue("x", "abc");
    m.DoWriteJSONValue("e", "");
    EXPECT_EQ(m.DoReadJSONValue("jsonrpc"), "2.0");
    EXPECT_EQ(m.DoReadJSONValue("x"), "abc");
    EXPECT_EQ(m.DoReadJSONValue("e"), "");
    EXPECT_EQ(m.TqvtWSMessage_Base::Write(), R"({"jsonrpc":"2.0","x":"qvt@b64:YWJj","e":""})");
}

TEST(TqvtWSPresenceLists, LookUpByExactIdAndDeleteChannels) {
    TqvtWSPresenceChannelList channels;
    auto red = std::make_shared<TqvtWSPresenceChannel>();
    red->SetName("red");
    channels.AddChannel(red);
    auto ann = std::make_shared<TqvtWSPresenceMember>();
    ann->SetID("Ann");
    red->Members().AddMember(ann);
    EXPECT_FALSE(red->Members().GetMember("ann"));
    EXPECT_EQ(red->Members().GetMember("Ann"), ann);
    EXPECT_EQ(red->Members().GetMemberByIndex(1), nullptr);
    channels.DeleteMember("Ann");
    EXPECT_EQ(red->Members().Count(), 0U);
    EXPECT_FALSE(channels.GetChannel("RED"));
    EXPECT_TRUE(channels.DeleteChannel("red"));
    EXPECT_FALSE(channels.DeleteChannel("red"));
    EXPECT_EQ(channels.Count(), 0U);
}

/// A member's connection inside the test: records what the server writes
/// to it, and once `Dead` fails each write as a socket that has gone does.
class TMemberConnection : public TqvtWSConnection {
public:
    std::atomic<bool> Dead{false};
    std::vector<std::string> Texts() {
        std::lock_guard guard(FLock);
        return FTexts;
    }
    /// The methods of what it received, in order.
    std::vector<std::string> Methods() {
        std::vector<std::string> methods;
        for (const std::string& text : Texts()) {
            TqvtJSON root;
            root.Read(text);
            TPresenceFields fields;
            detail::ReadPresence(root, fields);
            methods.push_back(fields.Fmethod);
        }
        return methods;
    }

protected:
    bool GetActive() override { return true; }
    std::string GetIP() override { return "127.0.0.1"; }
    std::string GetLocalIP() override { return "127.0.0.1"; }
    std::int32_t GetLocalPort() override { return 0; }
    std::int32_t GetPort() override { return 0; }
    std::string GetURL() override { return "/"; }
    void DoWriteData(const std::string& aText, std::int32_t, TwsStreaming) override {
        if (Dead) throw std::runtime_error("Broken pipe");
        std::lock_guard guard(FLock);
        FTexts.push_back(aText);
    }
    void DoWriteData(std::span<const std::byte>, std::int32_t, TwsStreaming) override {}

private:
    std::mutex FLock;
    std::vector<std::string> FTexts;
};

// A member whose socket has died while others still write to it: the failed
// write drops that member and its connection (reported through OnError),
// every other member receives the broadcast, and the connection that caused
// it stays. Also when the broadcast comes from a disconnect, whose members
// all go.
TEST_F(PresenceServerLive, DeadMemberIsDroppedAndTheBroadcastGoesOn) {
    std::vector<std::string> errors;
    Protocol->OnError = [&errors](TqvtWSConnection*, const std::string& error) {
        errors.push_back(error);
    };
    const auto connect = [] {
        auto connection = std::make_shared<TMemberConnection>();
        connection->SetEnabled(true);
        return connection;
    };
    const auto sender = connect();
    const auto dead = connect();
    const auto live = connect();
    const auto leaving = connect();
    const auto register_ = [this](const std::shared_ptr<TMemberConnection>& connection,
                                  const std::string& id) {
        Protocol->DoEventMessage(connection,
                                 Request(detail::PresenceMethodMemberNew, MemberPart(id)));
    };
    register_(dead, "dead");
    register_(sender, "sender");
    register_(live, "live");
    register_(leaving, "leaving");
    register_(leaving, "leaving2");  // a second member of the same connection
    ASSERT_EQ(Protocol->Members().Count(), 5U);

    dead->Dead = true;
    // Published to everybody: the dead member is first in the roster.
    Protocol->DoEventMessage(sender, Request(detail::PresenceMethodPublishMsg,
                                             MessagePart("hello") + "," + MemberPart("sender")));
    EXPECT_EQ(Protocol->Members().GetMember("dead"), nullptr);
    EXPECT_EQ(Protocol->Members().Count(), 4U);
    EXPECT_FALSE(sender->Disconnected());
    EXPECT_TRUE(sender->Enabled());
    ASSERT_EQ(errors.size(), 1U);
    EXPECT_EQ(errors[0], "Broken pipe");
    for (const auto& member : {sender, live, leaving}) {
        const auto methods = member->Methods();
        EXPECT_NE(std::find(methods.begin(), methods.end(), detail::PresenceMethodPublishMsg),
                  methods.end());
        // ... and the others hear that the dead member went.
        EXPECT_EQ(methods.back(), detail::PresenceMethodMemberRemove);
    }

    // A disconnect whose own broadcast meets a dead socket: both of the
    // leaving connection's members go all the same, and the rest is told.
    live->Dead = true;
    Protocol->DoEventDisconnect(leaving, 1000);
    EXPECT_EQ(Protocol->Members().GetMember("leaving"), nullptr);
    EXPECT_EQ(Protocol->Members().GetMember("leaving2"), nullptr);
    EXPECT_EQ(Protocol->Members().GetMember("live"), nullptr);
    EXPECT_EQ(Protocol->Members().Count(), 1U);
    EXPECT_FALSE(sender->Disconnected());
    const auto methods = sender->Methods();
    EXPECT_EQ(std::count(methods.begin(), methods.end(), detail::PresenceMethodMemberRemove), 4);
}

}  // namespace
}  // namespace qvt
