// Binding of the window's Files interface to the library's Files server
// component, set up as the window description sets it.
#include "VornaskFiles.h"

#include "ProgramFilesHooks.h"
#include "ProgramFilesLimits.h"
#include "protocols/qvtWebSocket_Protocol_Files_Server.h"
#include "server/qvtWebSocket_Server.h"

namespace qvt {
namespace {

// Sets up the Files component once, in the constructor, then passes the window's calls down to it
// and its events back up. The handlers capture this, and the server receives two of them as well,
// so the object has to keep its address while they can be called; MakeVornaskFiles creates it on
// the heap.
class TVornaskFilesServer : public TVornaskFiles {
public:
    explicit TVornaskFilesServer(TqvtWebSocketServer& aServer) {
        // Every fragment Pellumo can send, header included.
        aServer.Options().MaxMessageSize = ProgramMaxMessageSize;
        // Opens the setup that Loaded closes at the end: options, handlers and the server are all
        // in place before Loaded runs.
        server_files.BeginLoading();
        TqvtWSFilesServer_Options& files = server_files.Files();
        // Starting values; SetBufferSize and SetQoSLevel replace the size and the level later.
        files.BufferSize = 10000000;
        files.ClearReceivedStreamsOnDisconnect = true;
        files.ClearSentStreamsOnDisconnect = true;
        files.QoS.Interval = 60;
        files.QoS.Level = qosLevel2;
        files.QoS.Timeout = 300;
        // Forwarded at call time, so the window may assign its handlers later.
        server_files.OnConnect = [this](TqvtWSConnection* c) {
            if (OnConnect) OnConnect(c);
        };
        server_files.OnDisconnect = [this](TqvtWSConnection* c, std::int32_t code) {
            if (OnDisconnect) OnDisconnect(c, code);
        };
        server_files.OnFileReceived = [this](TqvtWSConnection* c, const TqvtWSMessageFile& m) {
            if (OnFileReceived) OnFileReceived(c, m);
        };
        // Raised by TProgramFilesComponent itself, before it passes the message on to the library,
        // so the window hears of a transfer ahead of any error or end that this message causes.
        server_files.OnFirstMessage = [this](TqvtWSConnection* c, const TqvtWSMessageFile& m) {
            if (OnFileReceivedFirst) OnFileReceivedFirst(c, m);
        };
        server_files.OnFileReceivedError = [this](TqvtWSConnection* c, const TqvtWSMessageFile& m,
                                                  const std::string& e) {
            if (OnFileReceivedError) OnFileReceivedError(c, m, e);
        };
        // cancel is passed on by reference, so the window's handler writes straight into the
        // caller's flag; with no handler set it stays as it came.
        server_files.OnFileReceivedFragment = [this](TqvtWSConnection* c,
                                                     const TqvtWSMessageFile& m, bool& cancel) {
            if (OnFileReceivedFragment) OnFileReceivedFragment(c, m, cancel);
        };
        server_files.OnFileSent = [this](TqvtWSConnection* c, const TqvtWSMessageFile& m) {
            if (OnFileSent) OnFileSent(c, m);
        };
        server_files.OnFileSentAcknowledgment = [this](TqvtWSConnection* c,
                                                       const TqvtWSMessageFile& m) {
            if (OnFileSentAcknowledgment) OnFileSentAcknowledgment(c, m);
        };
        server_files.OnFileSentError = [this](TqvtWSConnection* c, const TqvtWSMessageFile& m,
                                              const std::string& e) {
            if (OnFileSentError) OnFileSentError(c, m, e);
        };
        // Covers level 2, where the receiver asks for each fragment.
        server_files.OnFileSentFragmentRequest = [this](const TqvtWSMessageFile& m, bool& cancel) {
            if (OnFileSentFragmentRequest) OnFileSentFragmentRequest(m, cancel);
        };
        // Covers levels 0 and 1, after a fragment has been written, and goes to the same window
        // event as the request above, so one handler follows progress at every level. Nothing is
        // reported twice, as TProgramPush marks no push at level 2. Setting cancel here makes the
        // component throw out of the write, which ends the push.
        server_files.OnFragmentWritten = [this](const TqvtWSMessageFile& m, bool& cancel) {
            if (OnFileSentFragmentRequest) OnFileSentFragmentRequest(m, cancel);
        };
        // Once a connection has the Files token its failures reach the Files
        // server; before that, the server itself.
        const auto error = [this](TqvtWSConnection* c, const std::string& e) {
            if (OnFailure) OnFailure(c, e);
        };
        // Reduced to its text, so the window has one failure event for errors and exceptions
        // alike.
        const auto exception = [this](TqvtWSConnection* c, const std::exception& e) {
            if (OnFailure) OnFailure(c, e.what());
        };
        server_files.OnError = error;
        server_files.OnException = exception;
        aServer.OnError = error;
        aServer.OnException = exception;
        server_files.SetServer(&aServer);
        // Registers with the server (taking its notify mode) and starts the resend timer.
        server_files.Loaded();
    }

    // SendFile and BroadcastFile do not rely on this value or on the level below: they hand over a
    // size and a level of their own with each call.
    void SetBufferSize(std::int32_t value) override { server_files.Files().BufferSize = value; }
    void SetQoSLevel(TwsQoS value) override { server_files.Files().QoS.Level = value; }
    void SetSaveDirectory(const std::string& value) override {
        server_files.Files().SetSaveDirectory(value);
    }
    // Asks the component for its actual limit, where the base class reckons with the constant
    // ProgramMaxBufferSize. MaxFragmentSize does the same.
    [[nodiscard]] std::int32_t EffectiveBufferSize(std::int32_t aBufferSize,
                                                   std::int64_t aFileSize) override {
        return server_files.EffectiveBufferSize(aBufferSize, aFileSize);
    }
    [[nodiscard]] std::int64_t MaxFragmentSize() override { return server_files.MaxFragmentSize(); }

    bool SendFile(const std::string& aGuid, const std::string& aFileName, std::int32_t aSize,
                  TwsQoS aQoS, const std::string& aFileId) override {
        // Has to be a named object that lives through the call. While it does, each fragment built
        // in this thread is noted and reported by the write that follows; without it a push at
        // level 0 or 1 would show no progress.
        const TProgramPush push(aQoS);
        server_files.SendFile(aGuid, aFileName, aSize, aQoS, std::string(), aFileId);
        // Read while push still lives, since its destructor clears the record. At level 2 nothing
        // is marked, so the result is true unless SendFile throws.
        return !push.Broken();
    }
    void BroadcastFile(const std::string& aFileName, std::int32_t aSize, TwsQoS aQoS,
                       const std::string& aData, const std::string& aChannel,
                       const std::string& Exclude, const std::string& Include,
                       const std::string& aFileId) override {
        // Marks the thread as in SendFile, but no result is read: DoBroadcastStream counts a
        // broadcast as written once the library's call returns, and then reports the fragment if
        // it is still noted.
        const TProgramPush push(aQoS);
        // The component takes the data before the level, unlike the parameter order of this
        // method.
        server_files.BroadcastFile(aFileName, aSize, aData, aQoS, aChannel, Exclude, Include,
                                   aFileId);
    }

private:
    // The library's Files server wrapped in the template that adds the two reports, OnFirstMessage
    // and OnFragmentWritten.
    TProgramFilesComponent<TqvtWSPServer_Files> server_files;
};

}  // namespace

std::unique_ptr<TVornaskFiles> MakeVornaskFiles(TqvtWebSocketServer& aServer) {
    return std::make_unique<TVornaskFilesServer>(aServer);
}

}  // namespace qvt
