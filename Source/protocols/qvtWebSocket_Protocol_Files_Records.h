// The records the units of the Files transfer logic share (receiving,
// sending, resending and the common part): an open transfer, a kept
// message, and the two small rules every unit applies to them. Included only
// by those units.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "protocols/qvtWebSocket_Protocol_Files_Transfer.h"

namespace qvt::detail {

struct TFilesTransfer::TTransfer {
    std::mutex Lock;  // the file: a request and a resend of one send may cross
    // Received: `FileName` is the partial file being written.
    std::shared_ptr<TqvtWSFileStream> Record = std::make_shared<TqvtWSFileStream>();
    std::int64_t Size = 0;        // sent: size of the file when it was opened
    std::int32_t BufferSize = 0;  // sent: fragment size the send chose
    std::string Fragment;         // sent at level 2: the memory each fragment is built in
    std::int64_t Written = 0;     // received: bytes on disk
    bool Owned = false;           // received: this transfer opened the partial file for writing
    TwsQoS Level = qosLevel0;     // received: level of the first message
    std::int64_t Announced = 0;   // received: size the first message announced
    std::string Requested;        // received: the path asked for
    std::string Target;           // received: the path the file gets once whole
    // Received at level 2: where the last fragments lay, so that the answer
    // to a request sent again is known as a copy of what is stored.
    std::deque<std::pair<std::int64_t, std::int64_t>> Stored;
};

struct TFilesTransfer::TQueued {
    std::string Guid;
    TqvtWSMessageFile Header;
    TqvtFilesDateTime Date;
    // A data fragment: the offset of its first byte, sent again with its
    // bytes from there; else `NoFragmentStart`: sent again as it stands.
    std::int64_t FragmentStart = NoFragmentStart;
};

inline TwsQoS LevelOf(const TqvtWSMessageFile& header) {
    return QoSFromName(header.QoS()).value_or(qosLevel0);
}

inline void CloseTransferFile(TqvtWSFileStream& record, std::mutex& lock) {
    std::lock_guard guard(lock);
    record.SetStream(nullptr);
}

}  // namespace qvt::detail
