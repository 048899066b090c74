// The records the Files subprotocol keeps on both sides: open transfers with
// their file, messages kept for resending, and the option objects. The wire
// format itself is `TqvtWSMessageFile` (protocols/codec). The lists are not
// locked; the protocol object that owns one guards it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/codec/qvtWebSocket_Types.h"
#include "protocols/codec/qvtWebSocket_FilesHeader.h"

namespace qvt {

/// The open file of a transfer: the platform's file stream, nothing added.
using TqvtFileStream = std::fstream;
using TqvtFilesDateTime = std::chrono::system_clock::time_point;

/// One open transfer. Destroying the record closes its file.
class TqvtWSFileStream {
public:
    TqvtWSFileStream() = default;
    TqvtWSFileStream(const TqvtWSFileStream&) = delete;
    TqvtWSFileStream& operator=(const TqvtWSFileStream&) = delete;

    /// Full path of the file on disk.
    [[nodiscard]] const std::string& FileName() const { return FFileName; }
    void SetFileName(std::string value) { FFileName = std::move(value); }
    /// GUID of the peer connection.
    [[nodiscard]] const std::string& Guid() const { return FGuid; }
    void SetGuid(std::string value) { FGuid = std::move(value); }
    /// The transfer's `FileId`.
    [[nodiscard]] const std::string& Id() const { return FId; }
    void SetId(std::string value) { FId = std::move(value); }
    /// When the record was last used.
    [[nodiscard]] TqvtFilesDateTime Last() const { return FLast; }
    void SetLast(TqvtFilesDateTime value) { FLast = value; }

    /// The open file, or null.
    [[nodiscard]] TqvtFileStream* Stream() const { return FStream.get(); }
    /// The record takes the file (closing any it held).
    void SetStream(std::unique_ptr<TqvtFileStream> value) { FStream = std::move(value); }

    /// The record's own header, made on first use.
    [[nodiscard]] TqvtWSMessageFile& MessageFile();
    /// Copies the header fields into the record's header, all but `FileId`.
    void SetMessageFile(const TqvtWSMessageFile& value);

private:
    std::string FFileName;
    std::string FGuid;
    std::string FId;
    TqvtFilesDateTime FLast{};
    std::unique_ptr<TqvtFileStream> FStream;
    std::unique_ptr<TqvtWSMessageFile> FMessageFile;
};

/**
 * The open transfers, keyed by `Id` (exact comparison, first match). Records
 * are shared, so one handed out stays valid after `Delete`; its file closes
 * when the last holder lets go.
 */
class TqvtWSFileStreams {
public:
    using TItem = std::shared_ptr<TqvtWSFileStream>;

    /// A new record with that `Id` and no file, appended.
    TItem Add(const std::string& aId);
    /// Appends a record that exists already (nothing for null).
    void Append(TItem item) {
        if (item) FItems.push_back(std::move(item));
    }
    /// The first record with that `Id`, or null.
    [[nodiscard]] TItem Item(const std::string& aId) const;
    /// `Item`, or `Add` when missing; either way `Last` := now. Never null.
    TItem GetById(const std::string& aId);
    /// Removes the first record with that `Id`; nothing when there is none.
    void Delete(const std::string& aId);

    [[nodiscard]] std::size_t Count() const { return FItems.size(); }
    /// The record at `index`, or null past the end.
    [[nodiscard]] TItem Items(std::size_t index) const;
    void Clear() { FItems.clear(); }

private:
    std::vector<TItem> FItems;
};

/// One message kept for resending.
class TqvtWSFilesQoSItem {
public:
    TqvtWSFilesQoSItem() = default;
    TqvtWSFilesQoSItem(const TqvtWSFilesQoSItem&) = delete;
    TqvtWSFilesQoSItem& operator=(const TqvtWSFilesQoSItem&) = delete;

    /// When it was queued.
    [[nodiscard]] TqvtFilesDateTime Date() const { return FDate; }
    void SetDate(TqvtFilesDateTime value) { FDate = value; }
    /// GUID of the peer connection.
    [[nodiscard]] const std::string& Guid() const { return FGuid; }
    void SetGuid(std::string value) { FGuid = std::move(value); }

    /// The item's own header, made on first use.
    [[nodiscard]] TqvtWSMessageFile& MessageFile();
    /// Copies all twelve header fields.
    void SetMessageFile(const TqvtWSMessageFile& value);

private:
    TqvtFilesDateTime FDate{};
    std::string FGuid;
    std::unique_ptr<TqvtWSMessageFile> FMessageFile;
};

/// The messages kept for resending, in the order they were added.
class TqvtWSFilesQoSList {
public:
    using TItem = std::shared_ptr<TqvtWSFilesQoSItem>;

    /// Appends the item (ignored when null) and returns it.
    TItem Add(TItem item);
    [[nodiscard]] std::size_t Count() const { return FItems.size(); }
    /// The item at `index`, or null past the end.
    [[nodiscard]] TItem Items(std::size_t index) const;
    /// Removes the item at `index`; nothing past the end.
    void Delete(std::size_t index);
    void Clear() { FItems.clear(); }

private:
    std::vector<TItem> FItems;
};

/// Options shared by both sides of the Files protocol.
class TqvtWSFiles_Options {
public:
    /// Fragment size; 0 sends the whole rest of a file in one fragment.
    std::int32_t BufferSize = 0;
    bool ClearReceivedStreamsOnDisconnect = true;
    bool ClearSentStreamsOnDisconnect = true;
    /// Incoming transfers one connection may have open at once (each holds
    /// a file open); a first message beyond it is refused. 0 or less: no bound.
    std::int32_t MaxOpenTransfers = 64;

    /// Empty, or the directory with a trailing "/". It may be set while
    /// transfers run: a file that begins afterwards goes to the new folder.
    [[nodiscard]] std::string SaveDirectory() const;
    void SetSaveDirectory(std::string value);

private:
    /// The folder text under a lock of its own, copied by value.
    class TLockedText {
    public:
        TLockedText() = default;
        TLockedText(const TLockedText& other) : FText(other.Get()) {}
        TLockedText& operator=(const TLockedText& other) {
            if (this != &other) Set(other.Get());
            return *this;
        }
        ~TLockedText() = default;
        [[nodiscard]] std::string Get() const {
            std::lock_guard guard(FLock);
            return FText;
        }
        void Set(std::string value) {
            std::lock_guard guard(FLock);
            FText = std::move(value);
        }

    private:
        mutable std::mutex FLock;
        std::string FText;  // under FLock
    };

    TLockedText FSaveDirectory;
};

/// Resend settings of the Files protocol (copied as a whole on assignment).
struct TqvtWSFilesQoS_Options {
    std::int32_t Interval = 60;  // seconds between resend passes
    TwsQoS Level = qosLevel0;
    std::int32_t Timeout = 300;  // seconds before an unanswered message is sent again
};

}  // namespace qvt
