/*
 * Computes the values with which a server proves that it read the client's opening handshake. The
 * RFC 6455 path hashes the key text with a fixed GUID and encodes the digest as Base64. The
 * Hixie-76 path reduces two keys to numbers, joins them with the decoded third key and hashes the
 * result. Both share `Digest`, keep no state and report bad input or a failed hash by throwing.
 */
#include "core/codec/qvtWebSocket_HandshakeKeys.h"

#include <openssl/evp.h>

#include <vector>

#include "core/codec/qvtWebSocket_Const.h"
#include "core/codec/qvtWebSocket_Exception.h"

namespace qvt {

namespace {

constexpr std::string_view AcceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

/// Digest of `data` with `type`; throws when libcrypto fails (out of memory).
std::vector<unsigned char> Digest(const EVP_MD* type, std::string_view data) {
    // Sized for the largest digest libcrypto can produce, then cut to the real length: 20 bytes
    // for SHA-1, 16 for MD5.
    std::vector<unsigned char> digest(static_cast<std::size_t>(EVP_MAX_MD_SIZE));
    unsigned int size = 0;
    if (EVP_Digest(data.data(), data.size(), digest.data(), &size, type, nullptr) != 1) {
        throw TqvtWSException(MsgDigestFailed);
    }
    digest.resize(size);
    return digest;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

}  // namespace

std::string ComputeWebSocketAccept(std::string_view aKey) {
    std::string text(aKey);
    text += AcceptGuid;
    const std::vector<unsigned char> sha1 = Digest(EVP_sha1(), text);
    // Base64 of n bytes takes 4 * ceil(n / 3) characters plus EVP's NUL.
    std::string encoded(4 * ((sha1.size() + 2) / 3) + 1, '\0');
    // For the 20-byte digest the buffer is 4 * 7 + 1 = 29 characters. The returned length, 28,
    // leaves out the NUL, so the resize drops it.
    const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                       sha1.data(), static_cast<int>(sha1.size()));
    encoded.resize(static_cast<std::size_t>(length));
    return encoded;
}

// The key "1a2 0" gives the number 120 and one space. Both outputs are already written when the
// exception is thrown.
void DecodeHixieKeyNumber(std::string_view aKey, std::uint32_t& aNumber, std::uint32_t& aSpaces) {
    aNumber = 0;
    aSpaces = 0;
    for (char c : aKey) {
        if (c >= '0' && c <= '9') {
            aNumber = aNumber * 10u + static_cast<std::uint32_t>(c - '0');
        } else if (c == ' ') {
            ++aSpaces;
        }
    }
    // Also protects `HixieChallengeResponse`, which divides by this count.
    if (aSpaces == 0) throw TqvtWSException(MsgErrorDecodingKey);
}

std::array<std::uint8_t, 16> HixieChallengeResponse(std::string_view aKey1, std::string_view aKey2,
                                                    std::string_view aKey3Hex) {
    std::uint32_t number1 = 0;
    std::uint32_t spaces1 = 0;
    std::uint32_t number2 = 0;
    std::uint32_t spaces2 = 0;
    DecodeHixieKeyNumber(aKey1, number1, spaces1);
    DecodeHixieKeyNumber(aKey2, number2, spaces2);

    std::string challenge;
    // Shifting from the top byte down gives big-endian order on any machine: 120 / 2 = 60 becomes
    // 00 00 00 3C.
    for (std::uint32_t part : {number1 / spaces1, number2 / spaces2}) {
        for (int shift = 24; shift >= 0; shift -= 8) {
            challenge += static_cast<char>((part >> shift) & 0xFFu);
        }
    }
    // Two digits a byte; an odd last digit is ignored.
    for (std::size_t i = 0; i + 1 < aKey3Hex.size(); i += 2) {
        const int high = HexDigit(aKey3Hex[i]);
        const int low = HexDigit(aKey3Hex[i + 1]);
        // One bad digit rejects the pair: "4G" is quoted in the message as $4G.
        if (high < 0 || low < 0) {
            // The conversion error quotes the pair as a hexadecimal literal.
            const std::string_view format(MsgInvalidInteger);
            const std::size_t at = format.find("%s");
            std::string message(format.substr(0, at));
            message += '$';
            message += aKey3Hex.substr(i, 2);
            message += format.substr(at + 2);
            throw EConvertError(message);
        }
        challenge += static_cast<char>(high * 16 + low);
    }

    const std::vector<unsigned char> md5 = Digest(EVP_md5(), challenge);
    std::array<std::uint8_t, 16> answer{};
    // An MD5 digest is exactly 16 bytes, so it fills the array without running past it.
    std::copy(md5.begin(), md5.end(), answer.begin());
    return answer;
}

}  // namespace qvt
