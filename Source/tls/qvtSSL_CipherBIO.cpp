#include "tls/qvtSSL_CipherBIO.h"

#include <openssl/bio.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>
#include <utility>

namespace qvt {

void TSSLCipherInput::EndOffer() noexcept {
    const std::span<const std::byte> offered = std::exchange(FOffered, {});
    try {
        // Behind bytes kept earlier and not read yet: the order stays the peer's.
        FKept.insert(FKept.end(), offered.begin(), offered.end());
    } catch (const std::bad_alloc&) {
        // With bytes missing the stream cannot go on: the session reads its
        // end and fails, instead of decrypting what follows the gap.
        FKept = {};
        FKeptFrom = 0;
        FEnded = true;
    }
}

std::size_t TSSLCipherInput::Read(std::byte* into, std::size_t size) {
    std::size_t taken = 0;
    if (FKeptFrom < FKept.size()) {
        taken = std::min(size, FKept.size() - FKeptFrom);
        std::memcpy(into, FKept.data() + FKeptFrom, taken);
        FKeptFrom += taken;
        // Kept bytes are the records after the one a read returned, or an
        // offer the session stopped reading: their storage goes as soon as
        // they are read.
        if (FKeptFrom == FKept.size()) {
            FKept = {};
            FKeptFrom = 0;
        }
    }
    const std::size_t more = std::min(size - taken, FOffered.size());
    if (more > 0) {
        std::memcpy(into + taken, FOffered.data(), more);
        FOffered = FOffered.subspan(more);
        taken += more;
    }
    return taken;
}

void TSSLCipherOutput::Write(std::span<const std::byte> bytes) {
    // A send of one record's plaintext writes the record, then often a small
    // one: room for both up front spares a grow that copies the first.
    if (FWritten.capacity() == 0) FWritten.reserve(std::max<std::size_t>(2 * bytes.size(), 4096));
    FWritten.insert(FWritten.end(), bytes.begin(), bytes.end());
}

std::vector<std::byte> TSSLCipherOutput::Take() {
    std::vector<std::byte> taken;
    taken.swap(FWritten);
    return taken;
}

std::size_t TSSLCipherOutput::Read(std::byte* into, std::size_t size) {
    const std::size_t taken = std::min(size, FWritten.size());
    std::memcpy(into, FWritten.data(), taken);
    FWritten.erase(FWritten.begin(), FWritten.begin() + static_cast<std::ptrdiff_t>(taken));
    if (FWritten.empty()) FWritten = {};
    return taken;
}

namespace {

int ClampToInt(std::size_t size) {
    return static_cast<int>(std::min<std::size_t>(size, INT_MAX));
}

template <typename TState>
TState& StateOf(BIO* bio) {
    return *static_cast<TState*>(BIO_get_data(bio));
}

// Only an input can reach the peer's end.
template <typename TState>
bool AtEnd(const TState& state) {
    if constexpr (requires { state.AtEnd(); }) {
        return state.AtEnd();
    } else {
        return false;
    }
}

// Both sides read alike: nothing there is "try again later", not the end.
template <typename TState>
int Read(BIO* bio, char* into, int size) {
    BIO_clear_retry_flags(bio);
    if (size <= 0) return 0;
    TState& state = StateOf<TState>(bio);
    const std::size_t taken =
        state.Read(reinterpret_cast<std::byte*>(into), static_cast<std::size_t>(size));
    if (taken == 0) {
        if (AtEnd(state)) return 0;
        BIO_set_retry_read(bio);
        return -1;
    }
    return static_cast<int>(taken);
}

template <typename TState>
long Ctrl(BIO* bio, int command, long, void*) {
    switch (command) {
        case BIO_CTRL_PENDING:
        case BIO_CTRL_WPENDING:
            return ClampToInt(StateOf<TState>(bio).Pending());
        case BIO_CTRL_FLUSH:
            return 1;
        case BIO_CTRL_EOF:
            return AtEnd(StateOf<TState>(bio)) ? 1 : 0;
        default:
            return 0;
    }
}

template <typename TState>
int Destroy(BIO* bio) {
    delete static_cast<TState*>(BIO_get_data(bio));
    BIO_set_data(bio, nullptr);
    return 1;
}

int RefuseWrite(BIO*, const char*, int) {
    return -1;
}

int OutputWrite(BIO* bio, const char* bytes, int size) {
    BIO_clear_retry_flags(bio);
    if (size <= 0) return 0;
    try {
        StateOf<TSSLCipherOutput>(bio).Write(
            {reinterpret_cast<const std::byte*>(bytes), static_cast<std::size_t>(size)});
    } catch (const std::bad_alloc&) {
        return -1;  // the session fails the write
    }
    return size;
}

template <typename TState>
BIO_METHOD* MakeMethod(const char* name, int (*write)(BIO*, const char*, int)) {
    BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, name);
    if (made) {
        BIO_meth_set_read(made, Read<TState>);
        BIO_meth_set_write(made, write);
        BIO_meth_set_ctrl(made, Ctrl<TState>);
        BIO_meth_set_destroy(made, Destroy<TState>);
    }
    return made;
}

// The methods are made once and shared by every session.
BIO_METHOD* InputMethod() {
    static BIO_METHOD* method = MakeMethod<TSSLCipherInput>("cipher input", RefuseWrite);
    return method;
}

BIO_METHOD* OutputMethod() {
    static BIO_METHOD* method = MakeMethod<TSSLCipherOutput>("cipher output", OutputWrite);
    return method;
}

template <typename TState>
BIO* NewBIO(BIO_METHOD* method) {
    if (!method) return nullptr;
    BIO* bio = BIO_new(method);
    if (!bio) return nullptr;
    auto* state = new (std::nothrow) TState();
    if (!state) {
        BIO_free(bio);
        return nullptr;
    }
    BIO_set_data(bio, state);
    BIO_set_init(bio, 1);
    return bio;
}

}  // namespace

TSSLCipherBIOs AttachCipherBIOs(SSL* ssl) {
    BIO* in = NewBIO<TSSLCipherInput>(InputMethod());
    BIO* out = NewBIO<TSSLCipherOutput>(OutputMethod());
    if (!in || !out) {
        BIO_free(in);
        BIO_free(out);
        throw std::bad_alloc();
    }
    TSSLCipherBIOs bios{static_cast<TSSLCipherInput*>(BIO_get_data(in)),
                        static_cast<TSSLCipherOutput*>(BIO_get_data(out))};
    SSL_set_bio(ssl, in, out);
    return bios;
}

TSSLCipherInput* AttachCipherInput(SSL* ssl) {
    BIO* in = NewBIO<TSSLCipherInput>(InputMethod());
    if (!in) throw std::bad_alloc();
    SSL_set0_rbio(ssl, in);
    return static_cast<TSSLCipherInput*>(BIO_get_data(in));
}

}  // namespace qvt
