// The ciphertext BIOs of a session driven from memory: offered bytes read in
// place and the unread rest kept for the next offer, written bytes taken
// whole and in order, and the BIO answers the TLS library relies on (a dry
// input asks to be retried; pending counts; reading the output's front).
#include "tls/qvtSSL_CipherBIO.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <memory>
#include <string>
#include <vector>

namespace qvt {
namespace {

std::span<const std::byte> View(const std::string& text) {
    return {reinterpret_cast<const std::byte*>(text.data()), text.size()};
}

std::string Text(const std::byte* bytes, std::size_t size) {
    return {reinterpret_cast<const char*>(bytes), size};
}

std::string ReadText(TSSLCipherInput& input, std::size_t size) {
    std::vector<std::byte> into(size);
    return Text(into.data(), input.Read(into.data(), size));
}

TEST(CipherInput, ReadsTheOfferAndKeepsOnlyWhatWasLeftUnreadForTheNextOne) {
    TSSLCipherInput input;
    const std::string first = "abcdef";
    input.Offer(View(first));
    EXPECT_EQ(input.Pending(), 6u);
    EXPECT_EQ(ReadText(input, 4), "abcd");
    input.EndOffer();  // the offer's storage may go now: "ef" is a copy
    EXPECT_EQ(input.Pending(), 2u);
    {
        const std::string second = "gh";
        input.Offer(View(second));
        EXPECT_EQ(ReadText(input, 3), "efg");
        EXPECT_EQ(ReadText(input, 10), "h");
        input.EndOffer();
    }
    EXPECT_EQ(input.Pending(), 0u);
    EXPECT_EQ(ReadText(input, 10), "");
}

TEST(CipherOutput, HandsOverEverythingInOrderAndKeepsNoStorageAfter) {
    TSSLCipherOutput output;
    output.Write(View("record one|"));
    output.Write(View("two"));
    EXPECT_EQ(output.Pending(), 14u);
    const auto taken = output.Take();
    EXPECT_EQ(Text(taken.data(), taken.size()), "record one|two");
    EXPECT_EQ(output.Pending(), 0u);
    EXPECT_EQ(output.Take().capacity(), 0u);
}

TEST(CipherBIOs, AnswerTheSessionAsItExpects) {
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_server_method()),
                                                          &SSL_CTX_free);
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), &SSL_free);
    const TSSLCipherBIOs bios = AttachCipherBIOs(ssl.get());
    BIO* in = SSL_get_rbio(ssl.get());
    BIO* out = SSL_get_wbio(ssl.get());
    ASSERT_NE(in, out);

    char byte = 0;
    EXPECT_EQ(BIO_read(in, &byte, 1), -1);
    EXPECT_TRUE(BIO_should_retry(in));  // dry is "later", not the end
    const std::string offered = "xy";
    bios.In->Offer(View(offered));
    EXPECT_EQ(BIO_ctrl_pending(in), 2u);
    EXPECT_EQ(BIO_read(in, &byte, 1), 1);
    EXPECT_EQ(byte, 'x');
    bios.In->EndOffer();
    // The peer's end comes after what it sent before it.
    bios.In->EndOfStream();
    EXPECT_EQ(BIO_eof(in), 0);
    EXPECT_EQ(BIO_read(in, &byte, 1), 1);
    EXPECT_EQ(byte, 'y');
    EXPECT_EQ(BIO_read(in, &byte, 1), 0);
    EXPECT_FALSE(BIO_should_retry(in));
    EXPECT_EQ(BIO_eof(in), 1);

    EXPECT_EQ(BIO_write(out, "alert", 5), 5);
    EXPECT_EQ(BIO_ctrl_pending(out), 5u);
    char front[3] = {};
    EXPECT_EQ(BIO_read(out, front, 3), 3);
    EXPECT_EQ(std::string(front, 3), "ale");
    const auto rest = bios.Out->Take();
    EXPECT_EQ(Text(rest.data(), rest.size()), "rt");
}

}  // namespace
}  // namespace qvt
