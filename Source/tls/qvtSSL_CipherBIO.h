// The ciphertext side of a TLS session whose transport reads and writes the
// socket itself. The session reads each receive in place, where the
// transport put it; what it writes gathers in one buffer that the transport
// takes whole. Neither side keeps storage between receives and sends: a quiet
// session holds nothing of its last burst.
#pragma once

#include <openssl/ssl.h>

#include <cstddef>
#include <span>
#include <vector>

namespace qvt {

/// What the session reads: the bytes of the current offer, after any that an
/// earlier offer left unread.
class TSSLCipherInput {
public:
    /// Makes `bytes` readable until `EndOffer`; they are not copied.
    void Offer(std::span<const std::byte> bytes) { FOffered = bytes; }
    /// Keeps what the session left of the offer (a copy) for the next one.
    /// Without memory for the copy the input ends (the session then fails).
    void EndOffer() noexcept;
    /// The peer's end: once everything before it is read, the session reads
    /// the end of its stream instead of being asked to retry.
    void EndOfStream() { FEnded = true; }
    [[nodiscard]] bool AtEnd() const { return FEnded && Pending() == 0; }
    /// Bytes the session can still read.
    [[nodiscard]] std::size_t Pending() const { return FKept.size() - FKeptFrom + FOffered.size(); }
    /// Takes up to `size` bytes into `into`; answers how many.
    std::size_t Read(std::byte* into, std::size_t size);

private:
    std::span<const std::byte> FOffered;
    std::vector<std::byte> FKept;
    std::size_t FKeptFrom = 0;
    bool FEnded = false;
};

/// What the session wrote, in order, until it is taken.
class TSSLCipherOutput {
public:
    void Write(std::span<const std::byte> bytes);
    /// Everything written so far; the output starts empty, without storage.
    [[nodiscard]] std::vector<std::byte> Take();
    [[nodiscard]] std::size_t Pending() const { return FWritten.size(); }
    /// Takes up to `size` bytes from the front into `into`; answers how many.
    std::size_t Read(std::byte* into, std::size_t size);

private:
    std::vector<std::byte> FWritten;
};

/// An offer for the length of a scope: whatever leaves the scope, the input
/// never points at storage its owner has freed.
class TSSLCipherOffer {
public:
    TSSLCipherOffer(TSSLCipherInput& input, std::span<const std::byte> bytes) : FInput(input) {
        FInput.Offer(bytes);
    }
    ~TSSLCipherOffer() { FInput.EndOffer(); }
    TSSLCipherOffer(const TSSLCipherOffer&) = delete;
    TSSLCipherOffer& operator=(const TSSLCipherOffer&) = delete;

private:
    TSSLCipherInput& FInput;
};

struct TSSLCipherBIOs {
    TSSLCipherInput* In = nullptr;
    TSSLCipherOutput* Out = nullptr;
};

/// Attaches a new input and output to `ssl`, which owns them from then on
/// (they live as long as its BIOs). A dry input asks to be retried instead of
/// ending the stream. Raises `std::bad_alloc` when either cannot be made (the
/// session is then left as it was).
[[nodiscard]] TSSLCipherBIOs AttachCipherBIOs(SSL* ssl);

/// Attaches a new input only, as `ssl`'s read side; its write side stays as
/// it is. Raises `std::bad_alloc` as `AttachCipherBIOs` does.
[[nodiscard]] TSSLCipherInput* AttachCipherInput(SSL* ssl);

}  // namespace qvt
