// Binding of the window's interface to the library's WebSocket client and
// Files client, set up as the window description sets them.
#include "PellumoFiles.h"

#include "ProgramFilesHooks.h"
#include "ProgramFilesLimits.h"
#include "client/qvtWebSocket_WSClient.h"
#include "protocols/qvtWebSocket_Protocol_Files_Client.h"

namespace qvt {
namespace {

/// The Files client with the window's reports, and a write to a connection
/// that broke counted as failed, so that the push stops there.
class TPellumoFilesComponent : public TProgramFilesComponent<TqvtWSPClient_Files> {
protected:
    bool WriteStream(const std::string& aGuid, const std::string& aMessage) override {
        const TConnection connection = CurrentConnection();
        return TProgramFilesComponent::WriteStream(aGuid, aMessage) && connection &&
               !connection->Disconnected();
    }
};

class TPellumoFilesClient : public TPellumoFiles {
public:
    TPellumoFilesClient() {
        client.SetHost("127.0.0.1");
        client.SetPort(8750);
        client.SetConnectTimeout(0);
        client.SetReadTimeout(-1);
        client.SetWriteTimeout(0);
        client.Options().SetParameters("/");
        client.Options().CleanDisconnect = false;
        client.Options().RaiseDisconnectExceptions = true;
        client.Options().ValidateUTF8 = false;
        client.Options().FragmentedMessages = frgOnlyBuffer;
        // Every fragment Vornask can send, header included.
        client.Options().MaxMessageSize = ProgramMaxMessageSize;
        client.SetNotifyEvents(neNoSync);

        TqvtWSFilesClient_Options& files = client_files.Files();
        files.BufferSize = 0;
        files.ClearReceivedStreamsOnDisconnect = true;
        files.ClearSentStreamsOnDisconnect = true;
        files.QoS.Interval = 60;
        files.QoS.Level = qosLevel0;
        files.QoS.Timeout = 300;
        // Forwarded at call time, so the window may assign its handlers later.
        client_files.OnConnect = [this](TqvtWSConnection* c) {
            if (OnConnect) OnConnect(c);
        };
        client_files.OnDisconnect = [this](TqvtWSConnection* c, std::int32_t code) {
            if (OnDisconnect) OnDisconnect(c, code);
        };
        client_files.OnFileReceived = [this](TqvtWSConnection* c, const TqvtWSMessageFile& m) {
            if (OnFileReceived) OnFileReceived(c, m);
        };
        client_files.OnFileReceivedError = [this](TqvtWSConnection* c, const TqvtWSMessageFile& m,
                                                  const std::string& e) {
            if (OnFileReceivedError) OnFileReceivedError(c, m, e);
        };
        client_files.OnFileReceivedFragment = [this](TqvtWSConnection* c,
                                                     const TqvtWSMessageFile& m, bool& cancel) {
            if (OnFileReceivedFragment) OnFileReceivedFragment(c, m, cancel);
        };
        client_files.OnFileSentFragmentRequest = [this](const TqvtWSMessageFile& m, bool& cancel) {
            if (OnFileSentFragmentRequest) OnFileSentFragmentRequest(m, cancel);
        };
        client_files.OnFileSentAcknowledgment = [this](TqvtWSConnection* c,
                                                       const TqvtWSMessageFile& m) {
            if (OnFileSentAcknowledgment) OnFileSentAcknowledgment(c, m);
        };
        client_files.OnFileSent = [this](TqvtWSConnection* c, const TqvtWSMessageFile& m) {
            if (OnFileSent) OnFileSent(c, m);
        };
        client_files.OnFileSentError = [this](TqvtWSConnection* c, const TqvtWSMessageFile& m,
                                              const std::string& e) {
            if (OnFileSentError) OnFileSentError(c, m, e);
        };
        client_files.OnSubscription = [this](TqvtWSConnection* c, const std::string& channel) {
            if (OnSubscription) OnSubscription(c, channel);
        };
        client_files.OnFragmentWritten = [this](const TqvtWSMessageFile& m, bool& cancel) {
            if (OnFileSentFragmentRequest) OnFileSentFragmentRequest(m, cancel);
        };
        client_files.OnFirstMessage = [this](TqvtWSConnection* c, const TqvtWSMessageFile& m) {
            if (OnFileReceivedFirst) OnFileReceivedFirst(c, m);
        };
        // A failed connect has no subprotocol yet and reaches the client;
        // once connected, failures go to the Files client.
        const auto error = [this](TqvtWSConnection*, const std::string& e) {
            if (OnFailure) OnFailure(e);
        };
        const auto exception = [this](TqvtWSConnection*, const std::exception& e) {
            if (OnFailure) OnFailure(e.what());
        };
        client.OnError = error;
        client.OnException = exception;
        client_files.OnError = error;
        client_files.OnException = exception;
        client_files.SetClient(&client);
    }

    ~TPellumoFilesClient() override {
        // The read thread ends before anything goes, so no handler runs on a
        // half-destroyed object; then the Files client (its timer stops and
        // its files close), then the client.
        client.SetActive(false);
        client_files.SetClient(nullptr);
    }

    void SetBufferSize(std::int32_t value) override { client_files.Files().BufferSize = value; }
    void SetQoSLevel(TwsQoS value) override { client_files.Files().QoS.Level = value; }
    void SetSaveDirectory(const std::string& value) override {
        client_files.Files().SetSaveDirectory(value);
    }
    [[nodiscard]] std::int32_t EffectiveBufferSize(std::int32_t aBufferSize,
                                                   std::int64_t aFileSize) override {
        return client_files.EffectiveBufferSize(aBufferSize, aFileSize);
    }
    [[nodiscard]] std::int64_t MaxFragmentSize() override { return client_files.MaxFragmentSize(); }
    void SetHost(const std::string& value) override { client.SetHost(value); }
    void SetPort(std::int32_t value) override { client.SetPort(value); }
    void SetNotifyEvents(TwsNotifyEvent value) override { client.SetNotifyEvents(value); }
    void SetActive(bool value) override { client.SetActive(value); }
    bool Active() override { return client.GetActive(); }

    bool SendFile(const std::string& aFileName, std::int32_t aSize, TwsQoS aQoS,
                  const std::string& aFileId) override {
        const auto connection = client_files.CurrentConnection();
        if (!connection) return false;
        const TProgramPush push(aQoS);
        client_files.SendFile(aFileName, aSize, aQoS, std::string(), aFileId);
        return !connection->Disconnected();
    }
    void Subscribe(const std::string& aChannel, const std::string& aGuid) override {
        client_files.Subscribe(aChannel, aGuid);
    }

private:
    // Declared so that the Files client is destroyed before the client.
    TqvtWebSocketClient client;
    TPellumoFilesComponent client_files;
};

}  // namespace

std::unique_ptr<TPellumoFiles> MakePellumoFiles() {
    return std::make_unique<TPellumoFilesClient>();
}

}  // namespace qvt
