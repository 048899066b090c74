// The memory-buffer mode of a server session against a client session over
// memory buffers: partial records, more than 16384 bytes in one receive,
// sends drained whole and in order, an empty send, sends after either side
// closed, bytes that arrive together with the peer's close alert, and the
// handshake itself run through the memory buffers.
#include "tls/qvtIdSSLAsync.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/TestCertificates.h"

namespace qvt {
namespace {

using TCtx = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;
using TSsl = std::unique_ptr<SSL, decltype(&SSL_free)>;

// The length comes from the string's size and not from a terminator, so zero bytes inside the text
// survive the copy.
std::vector<std::byte> Bytes(const std::string& text) {
    const auto* data = reinterpret_cast<const std::byte*>(text.data());
    return {data, data + text.size()};
}

std::string Text(const std::vector<std::byte>& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The letters repeat every 23 characters, a period that does not divide the block sizes used here:
// 16384 % 23 is 8 and 1000 % 23 is 11. A block that is lost, doubled or swapped therefore shifts
// the letters, and the comparison with the original fails.
std::string Pattern(std::size_t size) {
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        out[i] = static_cast<char>('a' + i % 23);
    return out;
}

// Everything a memory buffer holds.
std::vector<std::byte> TakeAll(BIO* bio) {
    std::vector<std::byte> out(BIO_ctrl_pending(bio));
    // Reading removes the bytes from the memory buffer, so a second call returns only what was
    // written since. An empty buffer is skipped because BIO_read would report a retry there, not
    // data.
    if (!out.empty()) BIO_read(bio, out.data(), static_cast<int>(out.size()));
    return out;
}

// Joins a client session to a server session whose handshake is already complete. Tests carry
// client bytes to the server by passing ClientCipher's result to FMode->Recv; the other way, the
// send event puts the server's bytes into FClientIn, where ClientReads finds them.
class TAsyncSession : public ::testing::Test {
protected:
    void SetUp() override {
        if (!FCertificates.Ready()) GTEST_SKIP() << FCertificates.Failure();
        // An ASSERT inside the helper returns only from the helper, so this wrapper is what stops
        // SetUp when the certificate cannot be loaded.
        ASSERT_NO_FATAL_FAILURE(UseServerCertificate());
        // Fresh sessions each time: a table's rows run it again.
        FMode.reset();
        FClient.reset(SSL_new(FClientCtx.get()));
        // SSL_new copies the certificate settings from the context at that moment. The session
        // made by the member initializer predates the certificate and could not serve a handshake,
        // hence a new one here.
        FServer.reset(SSL_new(FServerCtx.get()));  // with the certificate
        SSL_set_accept_state(FServer.get());
        SSL_set_connect_state(FClient.get());
        BIO* serverIn = BIO_new(BIO_s_mem());
        BIO* serverOut = BIO_new(BIO_s_mem());
        FClientIn = BIO_new(BIO_s_mem());
        FClientOut = BIO_new(BIO_s_mem());
        // SSL_set_bio passes ownership of both buffers to the session, so nothing here frees them.
        // The raw pointers are good only as long as that session lives.
        SSL_set_bio(FServer.get(), serverIn, serverOut);
        SSL_set_bio(FClient.get(), FClientIn, FClientOut);
        // The handshake over memory, both ends driven in turn.
        for (int round = 0; round < 20; ++round) {
            // The results are ignored on purpose: until the peer's next flight arrives, a step
            // returns an error that only means more input is wanted. The client steps first
            // because it opens the handshake.
            SSL_do_handshake(FClient.get());
            const auto toServer = TakeAll(FClientOut);
            if (!toServer.empty()) {
                BIO_write(serverIn, toServer.data(), static_cast<int>(toServer.size()));
            }
            SSL_do_handshake(FServer.get());
            const auto toClient = TakeAll(serverOut);
            if (!toClient.empty()) {
                BIO_write(FClientIn, toClient.data(), static_cast<int>(toClient.size()));
            }
            // Finished on both ends is not enough; the outgoing buffers must be drained too, so no
            // handshake bytes get mixed into what a test collects later. The limit of 20 rounds
            // keeps a failing handshake from looping forever, and the asserts below then report
            // it.
            if (SSL_is_init_finished(FClient.get()) && SSL_is_init_finished(FServer.get()) &&
                BIO_ctrl_pending(serverOut) == 0 && BIO_ctrl_pending(FClientOut) == 0) {
                break;
            }
        }
        // SSL_get_error also looks at the thread's error queue, so entries left by the handshake
        // steps could distort a later result.
        ERR_clear_error();
        ASSERT_TRUE(SSL_is_init_finished(FServer.get()));
        ASSERT_TRUE(SSL_is_init_finished(FClient.get()));
        FMode = std::make_unique<TIdSSLAsyncMode>(FServer.get(), this);
        // Delivery is immediate: once Send returns, its bytes are already in the client's input.
        // Tests that need to count or hold the buffers replace this handler.
        FMode->OnSSLAsyncSend = [this](void* sender, std::vector<std::byte>& buffer) {
            EXPECT_EQ(sender, this);
            ++FSends;
            BIO_write(FClientIn, buffer.data(), static_cast<int>(buffer.size()));
        };
    }

    void UseServerCertificate() {
        ASSERT_EQ(SSL_CTX_use_certificate_file(
                      FServerCtx.get(), FCertificates.File("srv.pem").c_str(), SSL_FILETYPE_PEM),
                  1);
        ASSERT_EQ(SSL_CTX_use_PrivateKey_file(
                      FServerCtx.get(), FCertificates.File("srv.key").c_str(), SSL_FILETYPE_PEM),
                  1);
    }

    /// What the client encrypts for `text`.
    std::vector<std::byte> ClientCipher(const std::string& text) {
        // An empty text writes nothing and just collects what is pending. A long text becomes
        // several records, since one carries at most 16384 bytes of plaintext: 100000 bytes make
        // six full records and one of 1696.
        if (!text.empty()) SSL_write(FClient.get(), text.data(), static_cast<int>(text.size()));
        return TakeAll(FClientOut);
    }

    /// Everything the client can decrypt now.
    std::string ClientReads() {
        std::string out;
        char chunk[16384];
        // One SSL_read returns data from a single record at most, so the loop goes on until the
        // library has nothing more to give. Running dry ends it the same way as an error or a
        // close does.
        for (;;) {
            const int got = SSL_read(FClient.get(), chunk, sizeof chunk);
            if (got <= 0) break;
            out.append(chunk, static_cast<std::size_t>(got));
        }
        ERR_clear_error();
        return out;
    }

    test::TTestCertificates FCertificates;
    TCtx FServerCtx{SSL_CTX_new(TLS_server_method()), &SSL_CTX_free};
    TCtx FClientCtx{SSL_CTX_new(TLS_client_method()), &SSL_CTX_free};
    TSsl FServer{SSL_new(FServerCtx.get()), &SSL_free};
    TSsl FClient{SSL_new(FClientCtx.get()), &SSL_free};
    // Borrowed pointers: FClient owns both buffers after SSL_set_bio, and SetUp assigns them anew
    // with every new pair.
    BIO* FClientIn = nullptr;
    BIO* FClientOut = nullptr;
    // Declared after FServer, so it is destroyed first; it was built on that session's raw
    // pointer.
    std::unique_ptr<TIdSSLAsyncMode> FMode;
    int FSends = 0;
};

TEST_F(TAsyncSession, PartialRecordYieldsNothingUntilItsRestArrives) {
    const auto cipher = ClientCipher("hello, partial record");
    const std::size_t half = cipher.size() / 2;
    std::vector<std::byte> buffer(cipher.begin(), cipher.begin() + static_cast<long>(half));
    // An incomplete record is no error: the result is 0, not -1, and the buffer comes back empty.
    // The mode has to keep the first half itself, because the second call passes only the rest.
    EXPECT_EQ(FMode->Recv(buffer), 0);
    EXPECT_TRUE(buffer.empty());
    buffer.assign(cipher.begin() + static_cast<long>(half), cipher.end());
    EXPECT_EQ(FMode->Recv(buffer), 21);
    EXPECT_EQ(Text(buffer), "hello, partial record");
}

TEST_F(TAsyncSession, OneReceiveReturnsEveryCompletedByteBeyond16384) {
    // The sizes sit around the record limit: 16384 fits one record, 16385 needs a second one for a
    // single byte, and 100000 needs seven. One Recv has to go through all of them.
    for (const std::size_t size : {std::size_t{16384}, std::size_t{16385}, std::size_t{100000}}) {
        SCOPED_TRACE(size);
        const std::string plain = Pattern(size);
        auto buffer = ClientCipher(plain);
        EXPECT_EQ(FMode->Recv(buffer), static_cast<int>(size));
        // Compared inside EXPECT_TRUE so that a failure does not print two strings of up to 100000
        // characters.
        EXPECT_TRUE(Text(buffer) == plain);
    }
}

TEST_F(TAsyncSession, AKeptRoomTakesEachReceiveAtItsFrontAndIsNeverShrunk) {
    std::vector<std::byte> room;
    std::size_t largest = 0;
    // The largest size comes first, so the later, smaller receives would reveal a room that
    // shrinks.
    for (const std::size_t size : {std::size_t{100000}, std::size_t{10}, std::size_t{16384}}) {
        SCOPED_TRACE(size);
        const std::string plain = Pattern(size);
        const auto cipher = ClientCipher(plain);
        const int count = FMode->Recv(cipher, room);
        ASSERT_EQ(count, static_cast<int>(size));
        // Only the first `count` bytes belong to this receive. After 100000 and then 10 bytes, the
        // rest of the room is not part of the result.
        EXPECT_TRUE(Text(std::vector<std::byte>(room.begin(), room.begin() + count)) == plain);
        EXPECT_GE(room.size(), largest);
        largest = room.size();
    }
}

TEST_F(TAsyncSession, SendsAreDrainedWholeAndArriveInOrder) {
    const std::string first = Pattern(70000);
    // The two leading characters must not be sent: the offset of 2 skips them, and the count
    // covers `first` alone.
    const auto firstBytes = Bytes("xx" + first);
    EXPECT_EQ(FMode->Send(firstBytes, 2, first.size()), static_cast<int>(first.size()));
    EXPECT_EQ(FMode->Send(Bytes("tail"), 0, 4), 4);
    // One event for each Send, although 70000 bytes fill five records: four full ones and one of
    // 4464 bytes.
    EXPECT_EQ(FSends, 2);
    EXPECT_TRUE(ClientReads() == first + "tail");
}

TEST_F(TAsyncSession, EmptySendRaisesTheEventWithNothing) {
    std::vector<std::size_t> sizes;
    FMode->OnSSLAsyncSend = [&](void*, std::vector<std::byte>& buffer) {
        sizes.push_back(buffer.size());
    };
    EXPECT_EQ(FMode->Send({}, 0, 0), 0);
    EXPECT_EQ(sizes, std::vector<std::size_t>{0});
}

TEST_F(TAsyncSession, BytesBeforeTheCloseAlertAreHandedOnBeforeTheEnd) {
    auto cipher = ClientCipher("last words");
    SSL_shutdown(FClient.get());
    const auto alert = TakeAll(FClientOut);
    cipher.insert(cipher.end(), alert.begin(), alert.end());
    // Data wins over the close: the receive reports the 10 bytes, and the end shows up as -1 only
    // on the next call, even though that one brings no new input.
    EXPECT_EQ(FMode->Recv(cipher), 10);
    EXPECT_EQ(Text(cipher), "last words");
    std::vector<std::byte> nothing;
    EXPECT_EQ(FMode->Recv(nothing), -1);
}

// A send after the session was shut down here fails with the library's
// negative result, and what the session holds (its close alert) still goes
// out with the event. The peer's close alert alone does not stop sends: the
// library keeps the other half of the stream open.
TEST_F(TAsyncSession, SendsAfterEitherSideClosedAnswerAsTheLibraryDoes) {
    struct TCase {
        const char* Name;
        bool ShutDownHere;
        bool Taken;
    };
    const TCase cases[] = {
        {"the peer's close alert came", false, true},
        {"shut down here", true, false},
    };
    for (const TCase& row : cases) {
        SCOPED_TRACE(row.Name);
        // A close cannot be undone on a session, so each row builds a fresh pair by running SetUp
        // again. The handler must be set after this, since SetUp installs its own.
        ASSERT_NO_FATAL_FAILURE(SetUp());
        std::vector<std::vector<std::byte>> handed;
        FMode->OnSSLAsyncSend = [&](void*, std::vector<std::byte>& buffer) {
            handed.push_back(buffer);
        };
        if (row.ShutDownHere) {
            SSL_shutdown(FServer.get());
        } else {
            SSL_shutdown(FClient.get());
            auto alert = TakeAll(FClientOut);
            // Here the alert comes with no data before it, so the same receive already returns -1.
            ASSERT_EQ(FMode->Recv(alert), -1);
        }
        const int result = FMode->Send(Bytes("after"), 0, 5);
        // Exactly one event is expected in both rows, also when the send itself fails.
        ASSERT_EQ(handed.size(), 1u);
        for (const auto& buffer : handed)
            BIO_write(FClientIn, buffer.data(), static_cast<int>(buffer.size()));
        char read[16];
        const int got = SSL_read(FClient.get(), read, sizeof read);
        if (row.Taken) {
            EXPECT_EQ(result, 5);
            // The clamp to 0 matters when the read fails: -1 cast to size_t would ask for a huge
            // string.
            EXPECT_EQ(std::string(read, static_cast<std::size_t>(std::max(got, 0))), "after");
        } else {
            EXPECT_LT(result, 0);
            // The close alert reached the peer.
            EXPECT_EQ(got, 0);
            EXPECT_EQ(SSL_get_error(FClient.get(), got), SSL_ERROR_ZERO_RETURN);
        }
        ERR_clear_error();
    }
}

TEST_F(TAsyncSession, GarbageIsATLSError) {
    auto garbage = Bytes(std::string(64, '\x17'));
    // Contrast with the partial record, which gives 0: these bytes can never become a valid
    // record, so waiting for more would be wrong.
    EXPECT_EQ(FMode->Recv(garbage), -1);
}

TEST_F(TAsyncSession, ReceivesAndSendsOnTwoThreadsKeepTheSessionWhole) {
    const std::string up = Pattern(200000);
    std::string received;
    std::thread receiver([&] {
        auto cipher = ClientCipher(up);
        // Pieces of 1000 bytes ignore record borders, so many calls complete no record and return
        // 0, while others finish one and return its whole text.
        for (std::size_t at = 0; at < cipher.size(); at += 1000) {
            std::vector<std::byte> piece(
                cipher.begin() + static_cast<long>(at),
                cipher.begin() + static_cast<long>(std::min(cipher.size(), at + 1000)));
            ASSERT_GE(FMode->Recv(piece), 0);
            received += Text(piece);
        }
    });
    std::string sent;
    std::vector<std::vector<std::byte>> out;
    // The buffers are collected, not written to the client, because the receiver thread is using
    // FClient meanwhile. They are delivered after the join.
    FMode->OnSSLAsyncSend = [&](void*, std::vector<std::byte>& buffer) { out.push_back(buffer); };
    for (int i = 0; i < 200; ++i) {
        // Lengths run from 1000 to 1199, so each piece differs from the others. Records are also
        // numbered in the encryption, so delivering them out of order would make the client's
        // reads fail.
        const std::string piece = Pattern(1000 + static_cast<std::size_t>(i));
        sent += piece;
        ASSERT_EQ(FMode->Send(Bytes(piece), 0, piece.size()), static_cast<int>(piece.size()));
    }
    receiver.join();
    EXPECT_TRUE(received == up);
    for (auto& buffer : out)
        BIO_write(FClientIn, buffer.data(), static_cast<int>(buffer.size()));
    EXPECT_TRUE(ClientReads() == sent);
}

// The handshake itself runs through the memory buffers: each receive feeds
// the session what the client sent and hands the answer on; data that comes
// right after the client's last flight is decrypted by the same receive.
class TAsyncHandshake : public TAsyncSession {
protected:
    // Replaces the base SetUp without calling it, so no handshake has taken place when the test
    // starts. The client from the member initializer is used as it is, since it needs no
    // certificate.
    void SetUp() override {
        if (!FCertificates.Ready()) GTEST_SKIP() << FCertificates.Failure();
        ASSERT_NO_FATAL_FAILURE(UseServerCertificate());
        FServer.reset(SSL_new(FServerCtx.get()));
        SSL_set_accept_state(FServer.get());
        SSL_set_connect_state(FClient.get());
        FClientIn = BIO_new(BIO_s_mem());
        FClientOut = BIO_new(BIO_s_mem());
        SSL_set_bio(FClient.get(), FClientIn, FClientOut);
        // Unlike in the base fixture, the server session has been given no buffers and has not
        // started its handshake when the mode takes it.
        FMode = std::make_unique<TIdSSLAsyncMode>(FServer.get(), this);
        FMode->OnSSLAsyncSend = [this](void*, std::vector<std::byte>& buffer) {
            ++FSends;
            BIO_write(FClientIn, buffer.data(), static_cast<int>(buffer.size()));
        };
    }
};

TEST_F(TAsyncHandshake, RunsThroughTheMemoryBuffersAndDecryptsWhatFollowsIt) {
    int results = 0;
    for (int round = 0; round < 10 && !SSL_is_init_finished(FClient.get()); ++round) {
        SSL_do_handshake(FClient.get());
        auto flight = TakeAll(FClientOut);
        if (flight.empty()) continue;
        // Handshake bytes yield no application data, hence 0. The server's answer reaches
        // FClientIn through the event during this call, which is what lets the client advance in
        // the next round.
        EXPECT_EQ(FMode->Recv(flight), 0);
        ++results;
    }
    ERR_clear_error();
    ASSERT_TRUE(SSL_is_init_finished(FClient.get()));
    EXPECT_GE(results, 1);
    // The client's last flight may still be unread by the server: it comes
    // with the first data.
    auto cipher = TakeAll(FClientOut);
    const auto data = ClientCipher("first words");
    // The order matters: whatever is left of the handshake must precede the data, or the server
    // could not decrypt it. Only the 11 bytes of text count in the result.
    cipher.insert(cipher.end(), data.begin(), data.end());
    EXPECT_EQ(FMode->Recv(cipher), 11);
    EXPECT_EQ(Text(cipher), "first words");
    EXPECT_TRUE(FMode->HandshakeDone());
    EXPECT_EQ(FMode->Send(Bytes("answer"), 0, 6), 6);
    EXPECT_EQ(ClientReads(), "answer");
}

// A peer that speaks no TLS fails the handshake; one whose hello is broken
// is told why by the alert, which goes out before the -1.
TEST_F(TAsyncHandshake, APeerThatSpeaksNoTLSFailsIt) {
    struct TCase {
        const char* Name;
        std::string Bytes;
        bool Alert;
    };
    // The second row passes an explicit length of 9 because the literal contains zero bytes;
    // without it the string would end after three.
    const TCase cases[] = {
        {"plain HTTP", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", false},
        {"an empty hello", std::string("\x16\x03\x01\x00\x04\x01\x00\x00\x00", 9), true},
    };
    for (const TCase& row : cases) {
        SCOPED_TRACE(row.Name);
        // A failed handshake leaves a session unusable, so each row has its own server and mode,
        // and the fixture's pair stays untouched.
        TSsl server{SSL_new(FServerCtx.get()), &SSL_free};
        SSL_set_accept_state(server.get());
        TIdSSLAsyncMode mode(server.get(), nullptr);
        int sends = 0;
        mode.OnSSLAsyncSend = [&](void*, std::vector<std::byte>&) { ++sends; };
        auto bytes = Bytes(row.Bytes);
        EXPECT_EQ(mode.Recv(bytes), -1);
        EXPECT_FALSE(mode.HandshakeDone());
        // The count is taken after Recv has returned, so an alert must have gone out within that
        // call.
        EXPECT_EQ(sends, row.Alert ? 1 : 0);
    }
    ERR_clear_error();
}

}  // namespace
}  // namespace qvt
