// The client connection's WebSocket connect over an HTTP/2 stream: the
// answer's handling, the request, and the byte operations that carry the
// WebSocket frames inside the stream once it is open.
#include <span>

#include "client/qvtWebSocket_Client.h"
#include "client/qvtWebSocket_Client_RFC8441.h"
#include "core/codec/qvtBase_Helpers.h"
#include "core/codec/qvtWebSocket_Const.h"
#include "core/codec/qvtWebSocket_Exception.h"
#include "net/qvtNet_IOHandler.h"

namespace qvt {

namespace detail {

/// The HTTP/2 side of one connection: the stream adapter and the WebSocket
/// bytes its DATA carried, waiting for the frame reader.
struct TRFC8441Link {
    TqvtRFC8441Stream Stream;
    TqvtInputBuffer Input;
};

}  // namespace detail

namespace {

/// The answered subprotocol must be one offered (the offered list split at
/// each ",", compared without regard to case); none answered passes.
void CheckAnsweredProtocol(std::string_view offered, const std::string& answered) {
    if (answered.empty()) return;
    for (;;) {
        const std::size_t comma = offered.find(',');
        if (SameTextCI(offered.substr(0, comma), answered)) return;
        if (comma == std::string_view::npos) break;
        offered.remove_prefix(comma + 1);
    }
    throw TqvtWSException(detail::FormatText(MsgProtocolNotSupportedClient, answered.c_str()));
}

}  // namespace

std::string TqvtWSConnectionClient::ALPNProtocol() const {
    std::lock_guard guard(FTextLock);
    return FALPNProtocol;
}

void TqvtWSConnectionClient::SetALPNProtocol(const std::string& value) {
    std::lock_guard guard(FTextLock);
    FALPNProtocol = value;
}

std::shared_ptr<detail::TRFC8441Link> TqvtWSConnectionClient::RFC8441Link() const {
    std::lock_guard guard(FTextLock);
    return FRFC8441;
}

void TqvtWSConnectionClient::StartRFC8441() {
    auto link = std::make_shared<detail::TRFC8441Link>();
    // The adapter's frames are the socket's bytes; the connection's own
    // writes become the stream's DATA, and what the stream's DATA carried
    // waits in the link's input for the WebSocket reader.
    link->Stream.OnWriteBytes = [this](std::string_view bytes) {
        TqvtWSConnection_Indy::WriteBytes(bytes);
    };
    link->Stream.OnConnectEnabled = [this] { WriteRFC8441Request(); };
    link->Stream.OnData = [input = &link->Input](std::string_view bytes) {
        input->Append(std::as_bytes(std::span(bytes.data(), bytes.size())));
    };
    {
        std::lock_guard guard(FTextLock);
        FRFC8441 = link;
    }
    link->Stream.Start();
    SetHandshakeDeadline();
}

void TqvtWSConnectionClient::WriteRFC8441Request() {
    const auto link = RFC8441Link();
    if (!link) return;
    HeadersResponse() = detail::BuildRFC8441RequestLines(HandshakeRequest());
    // The application may edit the lines; a failing handler has dropped
    // the connection, and then nothing goes out.
    if (OnHandshake) OnHandshake(this, HeadersResponse());
    if (Disconnected()) return;
    link->Stream.SendRequest(HeadersResponse());
}

void TqvtWSConnectionClient::FeedRFC8441Stream(detail::TRFC8441Link& aLink) {
    // The socket's bytes are read in place.
    (void)TqvtWSConnection_Indy::ConsumeBytes(TqvtWSConnection_Indy::GetInputBufferSize(),
                                              [&aLink](std::string_view bytes) {
                                                  aLink.Stream.Feed(bytes);
                                                  return bytes.size();
                                              });
}

void TqvtWSConnectionClient::DoRFC8441Connect() {
    const auto link = RFC8441Link();
    if (!link) return;
    FeedRFC8441Stream(*link);
    const TqvtRFC8441Stream& stream = link->Stream;
    switch (stream.State()) {
        case TqvtRFC8441Stream::TState::Open:
            break;
        case TqvtRFC8441Stream::TState::Ended:
            throw TqvtWSException(MsgRFC8441StreamEnded);
        default:
            CheckHandshakeTime();
            return;
    }
    HeadersRequest() = stream.AnswerHeaders();
    CheckAnsweredProtocol(FOfferedProtocols, stream.Protocol());
    SetProtocol(stream.Protocol());
    DoDecodeExtensions(stream.Extensions());
    Enable();
}

void TqvtWSConnectionClient::ReadData(bool aMaskRequired) {
    const auto link = RFC8441Link();
    if (!link) {
        TqvtWSConnection_Indy::ReadData(aMaskRequired);
        return;
    }
    if (!Enabled()) {
        DoHandshake();
        // Frames that came with the answer are read at once: the socket may
        // have nothing more to say for a while.
        if (!Enabled() || link->Input.IsEmpty()) return;
    } else {
        FeedRFC8441Stream(*link);
    }
    ReadRFC8441Data(*link, aMaskRequired);
}

void TqvtWSConnectionClient::ReadRFC8441Data(detail::TRFC8441Link& aLink, bool aMaskRequired) {
    const auto handler = GetTCPConnection();
    if (!handler) return;
    auto more = [&] { return !Disconnected() && !MustDisconnect(); };
    while (more()) {
        while (more() && !aLink.Input.IsEmpty()) {
            ReadFrameRFC6455(aMaskRequired);
        }
        if (!more()) break;
        if (aLink.Stream.State() == TqvtRFC8441Stream::TState::Ended) {
            // The server reset or ended the stream, or ended the connection:
            // the WebSocket has nowhere left to go.
            DoErrorDisconnect();
            return;
        }
        if (handler->InputBuffer().IsEmpty() && !handler->CheckForDataOnSource(ReadTimeOut())) {
            break;
        }
        FeedRFC8441Stream(aLink);
    }
    // The burst is over (nothing came within the read time-out).
    if (handler->InputBuffer().IsEmpty() && aLink.Input.IsEmpty()) ReleaseReadBuffers();
}

void TqvtWSConnectionClient::CloseRFC8441Stream() {
    if (const auto link = RFC8441Link()) link->Stream.EndStream();
}

void TqvtWSConnectionClient::EndRFC8441Stream() noexcept {
    try {
        if (const auto link = RFC8441Link()) link->Stream.Finish();
    } catch (...) {
        // The socket closes next; a write that failed here fails there too.
    }
}

void TqvtWSConnectionClient::ClearInputBuffer() {
    if (const auto link = RFC8441Link()) {
        link->Input.Clear();
        return;
    }
    TqvtWSConnection_Indy::ClearInputBuffer();
}

void TqvtWSConnectionClient::ReleaseInputStorage() {
    if (const auto link = RFC8441Link()) {
        link->Input.Clear();
        link->Input.Release();
    }
    TqvtWSConnection_Indy::ReleaseInputStorage();
}

std::size_t TqvtWSConnectionClient::ReadBytes(std::string& aBuffer, std::size_t aCount) {
    if (const auto link = RFC8441Link()) return link->Input.ExtractTo(aBuffer, aCount);
    return TqvtWSConnection_Indy::ReadBytes(aBuffer, aCount);
}

std::size_t TqvtWSConnectionClient::ConsumeBytes(
    std::size_t aCount, const std::function<std::size_t(std::string_view)>& aUse) {
    if (const auto link = RFC8441Link()) return link->Input.Consume(aCount, aUse);
    return TqvtWSConnection_Indy::ConsumeBytes(aCount, aUse);
}

std::size_t TqvtWSConnectionClient::GetInputBufferSize() {
    if (const auto link = RFC8441Link()) return link->Input.Size();
    return TqvtWSConnection_Indy::GetInputBufferSize();
}

void TqvtWSConnectionClient::WriteBytes(std::string_view aBytes) {
    if (const auto link = RFC8441Link()) {
        link->Stream.WriteData(aBytes);
        return;
    }
    TqvtWSConnection_Indy::WriteBytes(aBytes);
}

}  // namespace qvt
