// What both programs add to their Files component, for the window alone (the
// library's events stay as they are): a report after each fragment of a
// level-0 or level-1 push has been written, since the library reports only
// the level-2 fragments a receiver asks for; and a report when the first
// message of an incoming transfer arrives, before any fragment, so that a
// transfer cut off there is known and told.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/codec/qvtWebSocket_Const.h"
#include "core/codec/qvtWebSocket_Exception.h"
#include "core/codec/qvtWebSocket_Types.h"
#include "core/qvtWebSocket_Connection.h"
#include "protocols/codec/qvtWebSocket_FilesHeader.h"

namespace qvt {

/// A fragment of a push was written; `Cancel` ends the push with "File Cancelled.".
using TProgramFragmentEvent = std::function<void(const TqvtWSMessageFile& aMessage, bool& Cancel)>;
/// The first message of an incoming transfer arrived; its fragments follow.
using TProgramFirstMessageEvent =
    std::function<void(TqvtWSConnection* Connection, const TqvtWSMessageFile& aMessage)>;

/**
 * Marks the calling thread as pushing a file at level 0 or 1 while it
 * lives, so that the component reports that push's fragments and not the
 * writes other threads make meanwhile (acknowledgments, requests). At level
 * 2 it marks nothing: the receiver's requests report those fragments.
 */
class TProgramPush {
public:
    explicit TProgramPush(TwsQoS aQoS);
    ~TProgramPush();
    TProgramPush(const TProgramPush&) = delete;
    TProgramPush& operator=(const TProgramPush&) = delete;

    /// A write of this push failed: the connection went before the end.
    [[nodiscard]] bool Broken() const;

    // The component's side, in the pushing thread.
    /// The header of the fragment about to be written, while a push runs.
    static void NoteFragment(TqvtWSMessageFile& aMessage);
    /// The header noted since the last write, or null (and forgets it).
    [[nodiscard]] static TqvtWSMessageFile* TakeFragment();
    /// A write of the running push failed.
    static void NoteBroken();

private:
    bool FActive;
};

/**
 * `TFiles` (the library's Files client or server) with the two reports. A
 * derived class may add to `WriteStream` what else makes a write count as
 * failed.
 */
template <class TFiles>
class TProgramFilesComponent : public TFiles {
public:
    TProgramFragmentEvent OnFragmentWritten;
    TProgramFirstMessageEvent OnFirstMessage;

    void DoBuildFragmentFrame(TqvtWSMessageFile& aMessage, TwsStreaming aStreaming,
                              std::int64_t aPosition, bool aResend) override {
        TFiles::DoBuildFragmentFrame(aMessage, aStreaming, aPosition, aResend);
        TProgramPush::NoteFragment(aMessage);
    }

    bool DoWriteStream(const std::string& aGuid, const std::string& aMessage) override {
        return Written(WriteStream(aGuid, aMessage));
    }

    void DoBroadcastStream(const std::string& aMessage, const std::string& aChannel,
                           const std::string& Exclude, const std::string& Include) override {
        TFiles::DoBroadcastStream(aMessage, aChannel, Exclude, Include);
        Written(true);
    }

    void DoReceiveFile(TqvtWSConnection* aConnection, const std::string& aGuid,
                       TqvtWSMessageFile& aMessage, std::string_view aData) override {
        // Told before the transfer opens: whatever ends it (an error, the
        // whole file, a closed connection) comes after.
        const std::string& streaming = aMessage.Streaming();
        if (OnFirstMessage &&
            (streaming == StreamingName(stmFirst) || streaming == StreamingName(stmNone))) {
            OnFirstMessage(aConnection, aMessage);
        }
        TFiles::DoReceiveFile(aConnection, aGuid, aMessage, aData);
    }

protected:
    /// The write itself: true when it went out.
    virtual bool WriteStream(const std::string& aGuid, const std::string& aMessage) {
        return TFiles::DoWriteStream(aGuid, aMessage);
    }

private:
    bool Written(bool aWritten) {
        TqvtWSMessageFile* fragment = TProgramPush::TakeFragment();
        if (!aWritten) {
            TProgramPush::NoteBroken();
            return false;
        }
        if (fragment != nullptr && OnFragmentWritten) {
            bool cancel = false;
            OnFragmentWritten(*fragment, cancel);
            if (cancel) throw TqvtWSException(MsgFileCancelled);
        }
        return true;
    }
};

}  // namespace qvt
