// Stream bookkeeping without locks: the RFC 7540 §5.1 state table cell by
// cell, identifier parity by role, window arithmetic at 2^31-1, the
// content-length check and the request value holder.
#include "http2/codec/qvtHTTP2_Streams.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/codec/qvtWebSocket_Const.h"
#include "support/Raised.h"

namespace qvt {
namespace {

/// Runs `action`; the HTTP/2 error it raised, or nothing.
std::optional<TqvtHTTP2Exception> Raised(const std::function<void()>& action) {
    // Binds the helper to the HTTP/2 exception type, so a test can ask for code, message, response
    // kind and stream in one optional. An empty result is how the tests below recognise a call
    // that passed.
    return test::Raised<TqvtHTTP2Exception>(action);
}

// ---------------------------------------------------------------- state table

/// One cell: the next state without and with END_STREAM, or an error letter.
struct TCell {
    // Read only while Error is 0; an error cell fills both states with h2ssIdle just to complete
    // the struct.
    Th2StreamState Plain;
    Th2StreamState WithEnd;
    char Error;  // 0, or 'A' to 'E'
};
// For frame types on which END_STREAM has no effect in that state: both flag values lead to the
// same next state.
constexpr TCell To(Th2StreamState s) {
    return {s, s, 0};
}
// For cells where END_STREAM matters. To(O, HR) in the HEADERS column means an open stream stays
// open without the flag and becomes half-closed (remote) with it.
constexpr TCell To(Th2StreamState plain, Th2StreamState withEnd) {
    return {plain, withEnd, 0};
}
// The letter is looked up in ErrorLetters for the code and message. An error cell holds for both
// values of END_STREAM, since it has room for one letter only.
constexpr TCell Err(char letter) {
    return {h2ssIdle, h2ssIdle, letter};
}

// Columns: HEADERS, PUSH_PROMISE, DATA, PRIORITY, RST_STREAM, WINDOW_UPDATE,
// CONTINUATION, and the other types (SETTINGS, PING, GOAWAY).
constexpr std::array<Th2FrameType, 8> Columns = {
    h2ftHEADERS,    h2ftPUSH_PROMISE,  h2ftDATA,         h2ftPRIORITY,
    h2ftRST_STREAM, h2ftWINDOW_UPDATE, h2ftCONTINUATION, h2ftSETTINGS};
// Short names keep each state on one table row, so columns can be compared by eye.
constexpr Th2StreamState I = h2ssIdle, RL = h2ssReservedLocal, RR = h2ssReservedRemote,
                         O = h2ssOpen, HL = h2ssHalfClosedLocal, HR = h2ssHalfClosedRemote,
                         C = h2ssClosed;

// Cells are matched to Columns by position alone. Reordering or adding a column means changing
// each row of the table in the same way.
struct TStateRow {
    Th2StreamState State;
    std::array<TCell, 8> Cells;
};
// Read a row as the current state and a cell as the outcome of one frame. Row HL, column DATA, is
// To(HL, C): the stream stays half-closed (local) until END_STREAM arrives, then it is closed.
// PRIORITY is refused only in the idle row, and RST_STREAM only in the idle and closed rows.
const TStateRow StateTable[] = {
    {I, {To(O, HR), To(RR), Err('A'), Err('A'), Err('A'), Err('A'), Err('A'), Err('A')}},
    {RL, {Err('B'), Err('B'), Err('B'), To(RL), To(C), To(RL), Err('B'), Err('B')}},
    {RR, {To(HL), Err('C'), Err('C'), To(RR), To(C), To(RR), Err('C'), Err('C')}},
    {O, {To(O, HR), To(O), To(O, HR), To(O), To(C), To(O), To(O), To(O)}},
    {HL, {To(HL, C), To(HL), To(HL, C), To(HL), To(C), To(HL), To(HL), To(HL)}},
    {HR, {Err('D'), Err('D'), Err('D'), To(HR), To(C), To(HR), To(HR), Err('D')}},
    {C, {Err('E'), Err('E'), Err('E'), To(C), Err('E'), Err('E'), Err('E'), Err('E')}},
};

// Ties a cell's letter to what the exception must carry. The message differs per state, so a right
// code raised for the wrong state still fails the test.
struct TErrorLetter {
    char Letter;
    Th2ErrorCodes Code;
    const char* Message;
};
// Idle and reserved streams answer with PROTOCOL_ERROR, while half-closed (remote) and closed ones
// answer with STREAM_CLOSED. Each letter used in the table needs an entry here, because the lookup
// compares nothing for a letter it does not find.
const TErrorLetter ErrorLetters[] = {
    {'A', h2erPROTOCOL_ERROR, MsgH2IdleStream},
    {'B', h2erPROTOCOL_ERROR, MsgH2ReservedLocalStream},
    {'C', h2erPROTOCOL_ERROR, MsgH2ReservedRemoteStream},
    {'D', h2erSTREAM_CLOSED, MsgH2HalfClosedRemoteStream},
    {'E', h2erSTREAM_CLOSED, MsgH2ClosedStream},
};

// Every cell of the table, with and without END_STREAM; "other" is checked
// for SETTINGS, PING and GOAWAY alike.
TEST(NextStreamState, FollowsTheStateTableCellByCell) {
    for (const TStateRow& row : StateTable) {
        for (std::size_t column = 0; column < Columns.size(); ++column) {
            std::vector<Th2FrameType> types = {Columns[column]};
            // The last column speaks for three frame types, so its single cell is tried with each
            // of them. The other columns keep their one type.
            if (Columns[column] == h2ftSETTINGS) types = {h2ftSETTINGS, h2ftPING, h2ftGOAWAY};
            for (const Th2FrameType type : types) {
                for (const bool endStream : {false, true}) {
                    SCOPED_TRACE(::testing::Message() << "state " << int(row.State) << " type "
                                                      << int(type) << " end " << endStream);
                    const TCell& cell = row.Cells[column];
                    // A non-error cell calls the function directly; an unexpected exception then
                    // fails the test instead of being collected.
                    if (cell.Error == 0) {
                        EXPECT_EQ(detail::NextStreamState(row.State, type, endStream, 7),
                                  endStream ? cell.WithEnd : cell.Plain);
                        continue;
                    }
                    // Only the exception matters here, so the returned state is discarded. Stream
                    // 7 is an arbitrary number that must come back in the exception.
                    const auto e = Raised(
                        [&] { (void)detail::NextStreamState(row.State, type, endStream, 7); });
                    // ASSERT leaves the test at once, which keeps the lines below from reading an
                    // empty optional.
                    ASSERT_TRUE(e.has_value());
                    for (const TErrorLetter& letter : ErrorLetters) {
                        if (letter.Letter != cell.Error) continue;
                        EXPECT_EQ(e->ErrorCode(), letter.Code);
                        EXPECT_STREQ(e->what(), letter.Message);
                    }
                    // A frame that the state forbids is a connection error in each error cell,
                    // hence GO_AWAY and not RST_STREAM, even for STREAM_CLOSED.
                    EXPECT_EQ(e->ErrorResponse(), h2errGO_AWAY);
                    EXPECT_EQ(e->StreamIdentifier(), 7U);
                }
            }
        }
    }
}

// ---------------------------------------------------------------- parity

TEST(CheckStreamIdentifierParity, ClientStreamsOddPromisedStreamsEven) {
    // One call of the parity check. The Ack and PushSeen flags exist because the same type and
    // stream number can pass or fail depending on them.
    struct TRow {
        const char* Name;
        Th2FrameRole Role;
        Th2FrameType Type;
        std::uint32_t Stream;
        bool Ack;
        // Whether the stream has already seen a PUSH_PROMISE. It turns DATA on stream 2, read by a
        // client, from an error into a pass, but does not do so for WINDOW_UPDATE.
        bool PushSeen;
        // The message names the parity that was found, not the one wanted: a server reading
        // HEADERS on 2 fails with MsgH2StreamIdentifierEven.
        const char* Error;  // nullptr: passes
    };
    // Rows come in pairs that differ in one input, so a failing name points at the rule concerned.
    // PING on stream 2, for example, passes with ACK and fails without it. The last row passes
    // here because parity alone cannot tell whether the server promised stream 2; the state
    // machine decides that.
    const TRow rows[] = {
        {"server reads HEADERS on 1", h2frServerRead, h2ftHEADERS, 1, false, false, nullptr},
        {"server reads HEADERS on 2", h2frServerRead, h2ftHEADERS, 2, false, false,
         MsgH2StreamIdentifierEven},
        {"client reads DATA on 2", h2frClientRead, h2ftDATA, 2, false, false,
         MsgH2StreamIdentifierEven},
        {"client reads PUSH_PROMISE for 2", h2frClientRead, h2ftPUSH_PROMISE, 2, false, false,
         nullptr},
        {"client reads PUSH_PROMISE for 3", h2frClientRead, h2ftPUSH_PROMISE, 3, false, false,
         MsgH2StreamIdentifierOdd},
        {"writer HEADERS on 2", h2frClientWrite, h2ftHEADERS, 2, false, false, nullptr},
        {"writer HEADERS on 3", h2frServerWrite, h2ftHEADERS, 3, false, false,
         MsgH2StreamIdentifierOdd},
        {"writer PUSH_PROMISE for 2", h2frServerWrite, h2ftPUSH_PROMISE, 2, false, false,
         MsgH2StreamIdentifierEven},
        {"PRIORITY is never checked", h2frServerRead, h2ftPRIORITY, 2, false, false, nullptr},
        {"RST_STREAM is never checked", h2frServerRead, h2ftRST_STREAM, 2, false, false, nullptr},
        {"CONTINUATION is never checked", h2frServerRead, h2ftCONTINUATION, 2, false, false,
         nullptr},
        {"PING with ACK is not checked", h2frServerRead, h2ftPING, 2, true, false, nullptr},
        {"PING without ACK is", h2frServerRead, h2ftPING, 2, false, false,
         MsgH2StreamIdentifierEven},
        {"DATA of a promised stream", h2frClientRead, h2ftDATA, 2, false, true, nullptr},
        {"WINDOW_UPDATE of a promised stream", h2frClientRead, h2ftWINDOW_UPDATE, 2, false, true,
         MsgH2StreamIdentifierEven},
        {"server reads WINDOW_UPDATE for its pushed 2", h2frServerRead, h2ftWINDOW_UPDATE, 2, false,
         false, nullptr},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.Name);
        const auto e = Raised([&] {
            detail::CheckStreamIdentifierParity(row.Role, row.Type, row.Stream, row.Ack,
                                                row.PushSeen);
        });
        // A passing row must raise nothing, and there is no exception left to inspect, so the loop
        // moves on.
        if (row.Error == nullptr) {
            EXPECT_FALSE(e.has_value());
            continue;
        }
        ASSERT_TRUE(e.has_value());
        EXPECT_EQ(e->ErrorCode(), h2erPROTOCOL_ERROR);
        EXPECT_EQ(e->ErrorResponse(), h2errGO_AWAY);
        EXPECT_STREQ(e->what(), row.Error);
    }
}

// ---------------------------------------------------------------- windows

// RFC 7540 §6.9.1: 2^31-1 is the largest window; one more is a FLOW_CONTROL_ERROR
// answered the way the caller asks.
TEST(AddWindowIncrement, StopsAtTwoToTheThirtyOneMinusOne) {
    // 65535 + 2147418112 is exactly 2147483647, the largest sum that must still be accepted.
    EXPECT_EQ(detail::AddWindowIncrement(65535, 2147418112, h2errGO_AWAY, 0), H2MaxWindowSize);
    // A window may be below zero, as HTTP/2 allows after a smaller initial window size arrives. An
    // increment need not lift it above zero: -100 + 50 stays at -50.
    EXPECT_EQ(detail::AddWindowIncrement(-100, 50, h2errGO_AWAY, 0), -50);
    // The increment may be negative too, so a lowered setting can use the same function: 1000 -
    // 1500 gives -500 and is no error.
    EXPECT_EQ(detail::AddWindowIncrement(1000, -1500, h2errGO_AWAY, 0), -500);
    // 65536 + 2147418112 is 2147483648, one past the limit and one more than a signed 32-bit
    // integer can hold, so the comparison must not rely on a 32-bit sum.
    const auto e =
        Raised([] { (void)detail::AddWindowIncrement(65536, 2147418112, h2errRST_STREAM, 9); });
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->ErrorCode(), h2erFLOW_CONTROL_ERROR);
    // The response kind and the stream come straight from the arguments. The same overflow can
    // therefore end one stream or the whole connection, as the caller chooses.
    EXPECT_EQ(e->ErrorResponse(), h2errRST_STREAM);
    EXPECT_EQ(e->StreamIdentifier(), 9U);
    EXPECT_STREQ(e->what(), MsgH2WindowIncrementExceeded);
}

// ---------------------------------------------------------------- content length

TEST(ContentLengthOf, ReadsTheFirstLineAsANumber) {
    // Expected separates an absent header, -1, from a present one that does not read as a number,
    // 0.
    struct TRow {
        const char* Name;
        std::vector<std::string> Headers;
        std::int64_t Expected;
    };
    // Header lines are in the "name=value" form. In the ten-character row the eleventh digit is
    // dropped before conversion, so 12345678901 reads as 1234567890. The last row shows that
    // finding the name further inside a line is not enough.
    const TRow rows[] = {
        {"none", {":method=GET", "accept=*/*"}, -1},
        {"plain", {":status=200", "content-length=5"}, 5},
        {"blanks trimmed", {"content-length= 42 "}, 42},
        {"first line wins", {"content-length=3", "content-length=9"}, 3},
        {"not a number", {"content-length=abc"}, 0},
        {"negative is not a number", {"content-length=-1"}, 0},
        {"empty", {"content-length="}, 0},
        {"ten characters at most", {"content-length=12345678901"}, 1234567890},
        {"name must match from the start", {"x-content-length=7"}, -1},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.Name);
        EXPECT_EQ(detail::ContentLengthOf(row.Headers), row.Expected);
    }
}

// ---------------------------------------------------------------- stream

TEST(TqvtHTTP2_StreamResponse, HeadersWithEndStreamLeaveTheStreamHalfClosedRemote) {
    TqvtHTTP2_StreamResponse stream(1);
    // The frame is filled in by hand instead of being read from bytes, so this test passes null
    // for the first two constructor arguments.
    TqvtHTTP2_Frame_Headers headers(nullptr, nullptr, h2frServerRead);
    headers.SetStreamIdentifier(1);
    headers.EndStream = true;
    headers.EndHeaders = true;
    // From idle, HEADERS with END_STREAM takes the second state of the cell To(O, HR) in one step,
    // without a visible open state between.
    stream.AddFrame(h2ftHEADERS, &headers);
    EXPECT_EQ(stream.StreamState(), h2ssHalfClosedRemote);
    // A half-closed stream still counts against the limit on concurrent streams, since our side
    // has yet to answer.
    EXPECT_TRUE(stream.IsConcurrent());
    // The stream points at the caller's frame and holds no copy, so the frame must live for as
    // long as the stream reads it.
    EXPECT_EQ(stream.Frame_Headers, &headers);
    EXPECT_EQ(stream.ID(), "1");
}

// Stream 3 is odd and passes the parity check for a server reader, so the error can only come from
// the idle row of the state table.
TEST(TqvtHTTP2_StreamResponse, DataOnAStreamNeverOpenedIsAProtocolError) {
    TqvtHTTP2_StreamResponse stream(3);
    TqvtHTTP2_Frame_Data data(h2frServerRead);
    data.SetStreamIdentifier(3);
    const auto e = Raised([&] { stream.AddFrame(h2ftDATA, &data); });
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->ErrorCode(), h2erPROTOCOL_ERROR);
    EXPECT_STREQ(e->what(), MsgH2IdleStream);
}

// An even stream the server never promised is idle: its WINDOW_UPDATE is
// still a connection error, now from the state machine.
TEST(TqvtHTTP2_StreamResponse, ServerReaderRejectsWindowUpdateOnAnUnpromisedEvenStream) {
    TqvtHTTP2_StreamResponse stream(2);
    TqvtHTTP2_Frame_WindowUpdate update(h2frServerRead);
    update.SetStreamIdentifier(2);
    update.WindowSizeIncrement = 100;
    // The parity check lets a server read WINDOW_UPDATE on an even stream, so the frame gets as
    // far as the state check, which refuses it on an idle stream.
    const auto e = Raised([&] { stream.AddFrame(h2ftWINDOW_UPDATE, &update); });
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->ErrorCode(), h2erPROTOCOL_ERROR);
    EXPECT_STREQ(e->what(), MsgH2IdleStream);
}

// An idle stream would accept HEADERS by state, so the parity message shows which of the two
// checks refused the frame.
TEST(TqvtHTTP2_StreamResponse, ServerReaderRejectsHeadersOnAnEvenStream) {
    TqvtHTTP2_StreamResponse stream(2);
    TqvtHTTP2_Frame_Headers headers(nullptr, nullptr, h2frServerRead);
    headers.SetStreamIdentifier(2);
    headers.EndHeaders = true;
    const auto e = Raised([&] { stream.AddFrame(h2ftHEADERS, &headers); });
    ASSERT_TRUE(e.has_value());
    EXPECT_STREQ(e->what(), MsgH2StreamIdentifierEven);
}

TEST(TqvtHTTP2_StreamResponse, SecondCompleteHeaderBlockIsRejected) {
    TqvtHTTP2_StreamResponse stream(1);
    TqvtHTTP2_Frame_Headers first(nullptr, nullptr, h2frServerRead);
    first.SetStreamIdentifier(1);
    first.EndHeaders = true;
    // END_STREAM is not set, so the stream is open afterwards and the state table would allow more
    // HEADERS. The refusal below comes from the finished header block alone.
    stream.AddFrame(h2ftHEADERS, &first);
    // The reader may hand the same object again: the check must not depend
    // on what the earlier frame object holds now.
    first.EndHeaders = true;
    const auto e = Raised([&] { stream.AddFrame(h2ftHEADERS, &first); });
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->ErrorCode(), h2erPROTOCOL_ERROR);
    EXPECT_STREQ(e->what(), MsgH2HeadersAfterEndHeaders);
}

TEST(TqvtHTTP2_StreamResponse, WindowUpdateRaisesTheStreamWindowUpToTheLimit) {
    TqvtHTTP2_StreamResponse stream(1);
    TqvtHTTP2_Frame_WindowUpdate update(h2frServerRead);
    update.SetStreamIdentifier(1);
    update.WindowSizeIncrement = 100;
    // Reserved (remote) streams accept WINDOW_UPDATE; without HEADERS the
    // window stays as it is.
    TqvtHTTP2_StreamResponse reserved(1, 65535, h2ssReservedRemote);
    // The frame is accepted by state but its increment of 100 is not applied, because no HEADERS
    // have been added to this stream.
    reserved.AddFrame(h2ftWINDOW_UPDATE, &update);
    EXPECT_EQ(reserved.WindowSize(), 65535);

    TqvtHTTP2_Frame_Headers headers(nullptr, nullptr, h2frServerRead);
    headers.SetStreamIdentifier(1);
    headers.EndHeaders = true;
    // HEADERS open the stream, and from here on updates count: the default window of 65535 plus
    // 100 gives 65635.
    stream.AddFrame(h2ftHEADERS, &headers);
    stream.AddFrame(h2ftWINDOW_UPDATE, &update);
    EXPECT_EQ(stream.WindowSize(), 65635);

    // Fills the window exactly to the limit: 65635 + 2147418012 = 2147483647.
    update.WindowSizeIncrement = 2147483647 - 65635;
    stream.AddFrame(h2ftWINDOW_UPDATE, &update);
    EXPECT_EQ(stream.WindowSize(), H2MaxWindowSize);
    // The smallest increment that goes past the limit.
    update.WindowSizeIncrement = 1;
    const auto e = Raised([&] { stream.AddFrame(h2ftWINDOW_UPDATE, &update); });
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->ErrorCode(), h2erFLOW_CONTROL_ERROR);
    // An overflow of a stream's window resets that stream only; the connection goes on.
    EXPECT_EQ(e->ErrorResponse(), h2errRST_STREAM);
    EXPECT_EQ(e->StreamIdentifier(), 1U);
    // The failed update must leave the window as it was, so the limit has to be checked before the
    // new value is stored.
    EXPECT_EQ(stream.WindowSize(), H2MaxWindowSize);
}

// On an idle stream the state table refuses both of these frame types, and 0 is an even number.
// That neither call raises shows that stream 0 skips both checks.
TEST(TqvtHTTP2_StreamResponse, StreamZeroFramesChangeNeitherStateNorParity) {
    TqvtHTTP2_StreamResponse stream(0);
    TqvtHTTP2_Frame_Settings settings(h2frServerRead);
    TqvtHTTP2_Frame_WindowUpdate update(h2frServerRead);
    update.WindowSizeIncrement = 10;
    stream.AddFrame(h2ftSETTINGS, &settings);
    stream.AddFrame(h2ftWINDOW_UPDATE, &update);
    EXPECT_EQ(stream.StreamState(), h2ssIdle);
}

TEST(TqvtHTTP2_StreamResponse, PushedStreamAcceptsDataOnItsEvenIdentifier) {
    TqvtHTTP2_StreamResponse stream(2);
    TqvtHTTP2_Frame_PushPromise promise(nullptr, nullptr, h2frClientRead);
    promise.SetStreamIdentifier(2);
    // The promise must be added first. It moves the stream from idle to reserved (remote) and
    // marks it as pushed, without which DATA on an even stream fails the parity check.
    stream.AddFrame(h2ftPUSH_PROMISE, &promise);
    EXPECT_EQ(stream.StreamState(), h2ssReservedRemote);
    TqvtHTTP2_Frame_Headers headers(nullptr, nullptr, h2frClientRead);
    headers.SetStreamIdentifier(2);
    headers.EndHeaders = true;
    // HEADERS take a reserved (remote) stream to half-closed (local): the client only receives on
    // a pushed stream.
    stream.AddFrame(h2ftHEADERS, &headers);
    TqvtHTTP2_Frame_Data data(h2frClientRead);
    data.SetStreamIdentifier(2);
    data.EndStream = true;
    // END_STREAM from the peer closes the one half still in use, so the stream goes straight to
    // closed and no longer counts as concurrent.
    stream.AddFrame(h2ftDATA, &data);
    EXPECT_EQ(stream.StreamState(), h2ssClosed);
    EXPECT_FALSE(stream.IsConcurrent());
}

TEST(TqvtHTTP2_StreamResponse, ContentLengthMustMatchTheBody) {
    struct TRow {
        const char* Name;
        std::vector<std::string> Headers;
        // An absent value differs from an empty string, which would still send a DATA frame.
        std::optional<std::string> Body;  // no DATA frame when empty
        bool Fails;
    };
    // The body must match in both directions: with a length of 5, four bytes and six bytes both
    // fail. A missing DATA frame is compared as 0 bytes, so it satisfies a length of 0 but not of
    // 1.
    const TRow rows[] = {
        {"equal", {":method=POST", "content-length=5"}, "hello", false},
        {"body shorter", {"content-length=5"}, "hell", true},
        {"body longer", {"content-length=5"}, "hello!", true},
        {"no DATA counts as 0", {"content-length=0"}, std::nullopt, false},
        {"no DATA with a length", {"content-length=1"}, std::nullopt, true},
        {"no header, nothing checked", {":method=POST"}, "anything", false},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.Name);
        TqvtHTTP2_StreamResponse stream(1);
        TqvtHTTP2_Frame_Headers headers(nullptr, nullptr, h2frServerRead);
        headers.SetStreamIdentifier(1);
        headers.EndHeaders = true;
        headers.Headers = row.Headers;
        stream.AddFrame(h2ftHEADERS, &headers);
        // Declared outside the condition so that the frame still exists when the check below reads
        // the body.
        TqvtHTTP2_Frame_Data data(h2frServerRead);
        if (row.Body) {
            data.SetStreamIdentifier(1);
            data.Data = *row.Body;
            data.EndStream = true;
            stream.AddFrame(h2ftDATA, &data);
        }
        // The comparison is a separate step that the caller makes once the message is complete.
        // AddFrame accepts the mismatched bodies above without raising.
        const auto e = Raised([&] { stream.CheckContentLength(); });
        EXPECT_EQ(e.has_value(), row.Fails);
        if (e) {
            EXPECT_EQ(e->ErrorCode(), h2erPROTOCOL_ERROR);
            EXPECT_STREQ(e->what(), MsgH2ContentLength);
        }
    }
}

// ---------------------------------------------------------------- request

TEST(TqvtHTTP2Request, CookiesJoinWithoutBlanksAndAssignCopiesEverything) {
    TqvtHTTP2Request request;
    EXPECT_EQ(request.Method, h2meHead);
    EXPECT_EQ(request.UserAgent, "Mozilla/5.0 (Teslowen 4.4.6)");
    EXPECT_EQ(request.GetCookiesHeader(), "");
    request.AddCookie("a", "1");
    request.AddCookie("b", "x=y");
    // Pairs are joined by a semicolon alone, in the order they were added. The value "x=y" keeps
    // its own equals sign, so only the first one in a pair separates name from value.
    EXPECT_EQ(request.GetCookiesHeader(), "a=1;b=x=y");
    request.CustomHeaders.push_back("x-trace: 1");
    request.URL = "/index.html";
    request.Method = h2meGet;

    TqvtHTTP2Request copy;
    // Assign has to carry over cookies, custom headers, URL and method; the fields set above
    // differ from the defaults so that a missed one shows.
    copy.Assign(request);
    EXPECT_EQ(copy.GetCookiesHeader(), "a=1;b=x=y");
    EXPECT_EQ(copy.CustomHeaders, request.CustomHeaders);
    EXPECT_EQ(copy.URL, "/index.html");
    EXPECT_EQ(copy.Method, h2meGet);
    copy.ClearCookies();
    EXPECT_EQ(copy.GetCookiesHeader(), "");
    // Clearing the copy must not touch the source, so the two requests cannot share one cookie
    // list.
    EXPECT_EQ(request.Cookies.size(), 2U);
}

}  // namespace
}  // namespace qvt
