// The work units that the completion-port handler posts: reads of what is
// available, of a given size, of a line, and into a stream (sized or until
// the peer leaves), a write of a buffer in chunks, a file write (not
// available), and a step of the connection's task.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "iocp/qvtIndy_IOHandler_IOCP_WorkOpUnit.h"

namespace qvt {

/// Runs one step of the connection's task: starting it completes it.
class TqvtIdWorkOpUnitExecuteTask : public TqvtIdWorkOpUnit {
public:
    void Process() override {}

protected:
    void DoStart() override { Complete(); }
};

/// Waits for an outgoing connection (not used by the server).
class TqvtIdWorkOpUnitWaitConnected : public TqvtIdWorkOpUnit {
public:
    void Process() override {}

protected:
    void DoStart() override {}
};

/// Appends what one read brings to the handler's input buffer, then completes.
class TqvtIdWorkOpUnitReadAvailable : public TqvtIdWorkOpUnitRead {
protected:
    void DataReceived(std::size_t joined) override;
};

/**
 * Reads until `Size` more bytes have joined the input buffer. Bytes already
 * buffered stay; a read that brings more than asked leaves the surplus
 * buffered too.
 */
class TqvtIdWorkOpUnitReadSized : public TqvtIdWorkOpUnitRead {
public:
    explicit TqvtIdWorkOpUnitReadSized(std::size_t size) : Size(size) {}
    std::size_t Size;  // bytes still wanted

protected:
    /// The bytes wanted, read on while the socket has them (a bound keeps
    /// one connection from holding its worker for a huge read).
    [[nodiscard]] std::size_t PassLimit() const override {
        return std::clamp<std::size_t>(Size, 1, WorkOpSizedReadPass);
    }
    void DataReceived(std::size_t joined) override;
};

/**
 * Reads until the terminator is in the input buffer, the connection is gone,
 * or more than `MaxLength` bytes are buffered (0: no maximum): a line split
 * over many reads joins up, and a peer that never ends its line cannot make
 * the server buffer without bound. Each search goes on from where the last
 * one ended, so a long line is not searched again from its start.
 */
class TqvtIdWorkOpUnitReadLn : public TqvtIdWorkOpUnitRead {
public:
    TqvtIdWorkOpUnitReadLn(std::string ATerminator, std::size_t AMaxLength)
        : Terminator(ATerminator.empty() ? "\n" : std::move(ATerminator)), MaxLength(AMaxLength) {}
    std::string Terminator;
    std::size_t MaxLength;
    std::size_t LastPosition = 0;  // where the next search begins

protected:
    [[nodiscard]] std::size_t PassLimit() const override { return WorkOpShortReadPass; }
    void DataReceived(std::size_t joined) override;
};

/// Base of the reads into a stream: the bytes pass through the input buffer
/// (decrypted there over TLS) and go on to `Stream`.
class TqvtIdWorkOpUnitStreamBaseRead : public TqvtIdWorkOpUnitRead {
public:
    explicit TqvtIdWorkOpUnitStreamBaseRead(std::shared_ptr<std::ostream> AStream)
        : Stream(std::move(AStream)) {}
    std::shared_ptr<std::ostream> Stream;

protected:
    /// Moves up to `ACount` bytes of the input buffer to the stream; answers
    /// how many.
    std::size_t MoveToStream(std::size_t ACount);
};

/// Writes all the peer sends to the stream; completes when the peer leaves.
class TqvtIdWorkOpUnitReadUntilDisconnect : public TqvtIdWorkOpUnitStreamBaseRead {
public:
    using TqvtIdWorkOpUnitStreamBaseRead::TqvtIdWorkOpUnitStreamBaseRead;

protected:
    void DataReceived(std::size_t joined) override;
};

/// Writes `Size` more bytes to the stream, then completes; a read that brings
/// more leaves the surplus in the input buffer.
class TqvtIdWorkOpUnitReadSizedStream : public TqvtIdWorkOpUnitStreamBaseRead {
public:
    TqvtIdWorkOpUnitReadSizedStream(std::shared_ptr<std::ostream> AStream, std::size_t ASize)
        : TqvtIdWorkOpUnitStreamBaseRead(std::move(AStream)), Size(ASize) {}
    std::size_t Size;  // bytes still wanted

protected:
    [[nodiscard]] std::size_t PassLimit() const override {
        return std::clamp<std::size_t>(Size, 1, WorkOpReadPass);
    }
    void DataReceived(std::size_t joined) override;
};

/**
 * Sends a copy of `ASize` bytes of a buffer from `AOffset`, in chunks of at
 * most 16384 bytes, all within the call that starts it; then completes.
 */
class TqvtIdWorkOpUnitWriteBuffer : public TqvtIdWorkOpUnitWrite {
public:
    TqvtIdWorkOpUnitWriteBuffer(std::span<const std::byte> ABuffer, std::size_t AOffset,
                                std::size_t ASize);
    std::size_t Size = 0;      // bytes still to send
    std::size_t Position = 0;  // within the copy

protected:
    void DoStart() override { DataSent(0); }
    void DataSent(std::size_t count) override;

private:
    std::vector<std::byte> FBuffer;
};

/// A file write, which this transport does not do: it sends nothing.
class TqvtIdWorkOpUnitWriteFile : public TqvtIdWorkOpUnitWrite {
public:
    explicit TqvtIdWorkOpUnitWriteFile(std::string filename) : Filename(std::move(filename)) {}
    std::string Filename;
    std::int64_t BytesSent = 0;

protected:
    void DoStart() override {}
    void DataSent(std::size_t count) override;
};

}  // namespace qvt
