// The work units that the completion-port handler posts: reads of what is
// available or of a given size, a write of a buffer in chunks, a file write
// (not available), and a step of the connection's task.
#pragma once

#include <cstddef>
#include <cstdint>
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
    void DataReceived(std::span<const std::byte> bytes) override;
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
    void DataReceived(std::span<const std::byte> bytes) override;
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
