// The library's message texts, in one place. Texts with placeholders are
// printf formats (%s, %d); "%x" in the list texts stands for an upper-case
// hexadecimal address and is substituted by the caller. Add a text with a
// small insertion in its group; never reorder or rename existing ones.
#pragma once

namespace qvt {

// General routines: conversion, stream, list and mask failures.
inline constexpr char MsgInvalidInteger[] = "'%s' is not a valid integer value";
inline constexpr char MsgStreamReadError[] = "Stream read error";
// The caller puts in the address itself, because a plain printf %x would print lower-case digits
// and read an unsigned int, cutting a 64-bit address. With the address 7FFE10 the text ends in
// "($07FFE10)".
inline constexpr char MsgListDuplicates[] = "List does not allow duplicates ($0%x)";
// Takes an int, so a negative index shows as it was passed: -1 gives "List index out of bounds
// (-1)". A wider index type has to be converted first, since a variadic call does not convert it.
inline constexpr char MsgListIndexOutOfBounds[] = "List index out of bounds (%d)";
// The mask text goes first and the int position second; swapped, %s would read a number as a
// pointer. The mask "[a-" with position 3 gives "'[a-' is an invalid mask at (3)".
inline constexpr char MsgInvalidMask[] = "'%s' is an invalid mask at (%d)";
inline constexpr char MsgRandomFailed[] = "Secure random generator failed.";
inline constexpr char MsgHeaderTooLong[] = "Stream text header too long.";

// Main-thread queue and timers.
inline constexpr char MsgNotMainThread[] =
    "CheckSynchronize called from a thread that is not the main thread.";

// Connections and components.
inline constexpr char MsgProtocolNotSupported[] = "Error Protocol: %s not supported.";
// As for each %s here, the argument must be a NUL-terminated string: a std::string goes in through
// c_str(), and a std::string_view has to be copied first because it may have no terminator.
inline constexpr char MsgAPINotSupported[] = "Error API: %s not supported.";
inline constexpr char MsgHeartBeatTimeout[] = "HeartBeat Timeout exceeded.";
inline constexpr char MsgConnectionClosed[] = "Connection closed";
inline constexpr char MsgInvalidUTF8Message[] = "Invalid UTF8 message";
inline constexpr char MsgInvalidCloseCode[] = "Invalid close code";
inline constexpr char MsgErrorDecodingMessage[] = "Error decoding message.";

// Subprotocol messages and the broker envelope.
inline constexpr char MsgErrorReadingBrokerMessage[] = "Error reading Broker Message: %s.";
inline constexpr char MsgBrokerIDTooLong[] = "Broker envelope ID too long.";
inline constexpr char MsgWAMPTooManyCalls[] = "Too many pending calls.";
// This is JSON, not prose, so rewording or translating it changes data. The backslashes exist only
// in the source; the bytes are {"result": "SUCCESS"}, with one space after the colon.
inline constexpr char MsgAppRTCSuccess[] = "{\"result\": \"SUCCESS\"}";
// Has the same shape as the success text, so the two differ only in the value of "result".
inline constexpr char MsgAppRTCFull[] = "{\"result\": \"FULL\"}";
inline constexpr char MsgAppRTCTooManyRooms[] = "Too many rooms.";
// JSON inside a JSON string: the value of "msg" keeps one backslash before each inner quote, and
// needs a second parse to give {"type":"bye"}. Dropping one level of escapes would end the "msg"
// string at its first inner quote.
inline constexpr char MsgAppRTCByeCommand[] =
    "{\"cmd\":\"send\",\"msg\":\"{\\\"type\\\":\\\"bye\\\"}\"}";
// Carries the same nested "msg" value as the command above, but has no "cmd" member and adds an
// empty "error".
inline constexpr char MsgAppRTCByeNotice[] =
    "{\"msg\":\"{\\\"type\\\":\\\"bye\\\"}\",\"error\":\"\"}";

// Files protocol transfers.
inline constexpr char MsgFileRejected[] = "File Rejected.";
inline constexpr char MsgFileCancelled[] = "File Cancelled.";
inline constexpr char MsgAlreadySendingFile[] = "Already sending a File, wait a try again later.";
// The expected size comes first, the received one second, both as int. Expected 1000 and received
// 800 reads "expected size of 1000 and received 800"; swapped arguments would still format and
// mislead the reader.
inline constexpr char MsgFileSizeMismatch[] =
    "Error receiving file, expected size of %d and received %d.";
// The size of the refused fragment comes first and the limit second, both as int: 70000 and 65536
// say that 70000 bytes were refused where 65536 are accepted.
inline constexpr char MsgFragmentTooLarge[] =
    "Fragment of %d bytes refused: this side accepts at most %d bytes in one fragment.";
// The first string is the file name, set in quotes so that blanks at its ends show; the second is
// the reason. An empty reason leaves the text ending in a full stop and a blank.
inline constexpr char MsgCannotOpenFile[] = "Cannot open file \"%s\". %s";
inline constexpr char MsgCannotWriteFile[] = "Cannot write file \"%s\". %s";

// RFC 6455 frames ("Invalid UTF8 message" and "Invalid close code" are above).
inline constexpr char MsgErrorWritingMessage[] = "Error writing message %s.";
inline constexpr char MsgUnexpectedContinuation[] =
    "Unfragmented message after continuation frame with FIN";
// Between the first fragment of a message and the one with FIN, only continuation and control
// frames may come. A text opcode there would start a second message inside the first.
inline constexpr char MsgTextInsideFragmented[] =
    "OpCode error, received opText after Continuation not finished";
// The binary twin of the text above, kept apart so that the message tells which opcode broke the
// sequence.
inline constexpr char MsgBinaryInsideFragmented[] =
    "OpCode error, received opBinary after Continuation not finished";
inline constexpr char MsgInvalidOpCode[] = "Invalid Control OptCode";
// The RSV bits must be zero unless a negotiated extension gives them a meaning, as
// permessage-deflate does with RSV1 for compressed messages.
inline constexpr char MsgInvalidRSV[] = "Invalid value of RSV while no Extension Negotiated";
// A control frame may arrive between the fragments of a data message, but must itself be a single
// frame with FIN set.
inline constexpr char MsgFragmentedControl[] = "Control Message must not be fragmented";
// Masking depends on the direction: frames from client to server must be masked, and those from
// server to client must not. This text therefore fits a server's reading side, and the next one a
// client's.
inline constexpr char MsgNotMasked[] = "Message is not masked";
inline constexpr char MsgMasked[] = "Message is masked";
// 125 is the largest length the 7-bit field can state directly; 126 and 127 announce a 16-bit or
// 64-bit length after it. A control frame thus never has an extended length.
inline constexpr char MsgControlTooLong[] =
    "Control frames are only allowed to have payload up to and including 125 octets";
inline constexpr char MsgInvalidPayloadLength[] = "Invalid payload length";
// A close payload is either empty or begins with a two-byte code, so a length of 1 is the case
// that can hold no code.
inline constexpr char MsgInvalidCloseLength[] = "Invalid Payload length for close code";
// Frame and message sizes are separate matters: three frames of 40 KB each pass a frame limit of
// 64 KB, yet form a message of 120 KB that a message limit of 100 KB refuses.
inline constexpr char MsgFrameTooBig[] = "Frame too big";
inline constexpr char MsgMessageTooBig[] = "Message too big";
// The reason shares the 125 bytes of a control frame with the two-byte close code, which leaves
// 123. They are bytes of UTF-8, not characters: 62 two-byte letters take 124 and no longer fit.
inline constexpr char MsgCloseReasonTooLong[] = "Close reason too long";

// Server-Sent Events, raw TCP and HTTP/1.1 replies on a connection.
inline constexpr char MsgRawTCPMessageTooBig[] =
    "Raw TCP message too big: no end-of-frame delimiter found.";
inline constexpr char MsgInvalidHeaderValue[] = "Invalid character in HTTP header value.";

// Handshake keys, Hixie-76 framing and compression extensions.
inline constexpr char MsgErrorDecodingKey[] = "Error decoding sec-webSocket-key.";
// Takes an int. Permessage-deflate allows window bits from 8 to 15, so 16 would read "Invalid
// Value for WindowBits 16".
inline constexpr char MsgInvalidWindowBits[] = "Invalid Value for WindowBits %d";
inline constexpr char MsgErrorInflatingFrame[] = "Error Inflating Frame.";
inline constexpr char MsgErrorDeflatingFrame[] = "Error Deflating Frame.";
// Concerns the size after inflating, which the frame length does not bound: deflate can expand
// about a thousandfold, so 64 KB received may become some 64 MB.
inline constexpr char MsgInflatedMessageTooBig[] = "Decompressed message too big.";
inline constexpr char MsgHixie76MessageTooBig[] = "Hixie-76 message too big.";
inline constexpr char MsgDigestFailed[] = "Message digest failed.";

// First request of a server connection, and the compiled-in resources.
inline constexpr char MsgRequestHeadTooLarge[] = "Request header block too large.";
inline constexpr char MsgBadRequestLine[] = "Malformed request line.";
inline constexpr char MsgBadHeaderLine[] = "Malformed request header line.";
inline constexpr char MsgBadContentLength[] = "Invalid Content-Length.";
// Two different lengths leave the end of the body undecided: with 5 and 7, two bytes could belong
// to this body or to the next request.
inline constexpr char MsgConflictingContentLength[] = "Conflicting Content-Length values.";
inline constexpr char MsgRequestBodyTooLarge[] = "Request body too large.";
inline constexpr char MsgTransferEncodingNotSupported[] = "Transfer-Encoding not supported.";
inline constexpr char MsgResourceNotFound[] = "Resource %s not found";

// Server opening handshake and first-request dispatcher.
inline constexpr char MsgErrorDecodingHeaderGET[] = "Error Decoding Header: GET";
inline constexpr char MsgErrorDecodingHeaderUpgrade[] = "Error Decoding Header: Upgrade";
inline constexpr char MsgErrorDecodingHeaderWebSocket[] = "Error Decoding Header: WebSocket";
inline constexpr char MsgErrorDecodingHeaderKey[] = "Error Decoding Header: WebSocket-Key";
inline constexpr char MsgInvalidWebSocketKey[] = "Invalid Sec-WebSocket-Key.";
inline constexpr char MsgErrorDecodingHeaderVersion[] = "Error Decoding Header: WebSocket-Version";
// The version is inserted as text, so a header value that is no number, such as "abc", can be
// reported as it came.
inline constexpr char MsgVersionNotSupported[] = "WebSocket version %s not supported.";
inline constexpr char MsgOriginNotAllowed[] = "Origin %s not allowed";
inline constexpr char MsgConnectionRejected[] = "Connection rejected by server.";
inline constexpr char MsgRequestTimeOut[] = "Request not complete in time.";
inline constexpr char MsgRequestIncomplete[] = "Connection closed before the request was complete.";
inline constexpr char MsgRequestNotSupported[] = "Request not supported.";
inline constexpr char MsgWriteToHTTP2[] =
    "Write refused: the connection speaks HTTP/2 and carries no WebSocket frames.";
inline constexpr char MsgRequestNotFound[] = "Not Found: %s";
inline constexpr char MsgRequestTooManyFiles[] = "Too many file names in one request: %s";

// OAuth 2 authorization server: token endpoint error descriptions.
inline constexpr char MsgOAuth2CodeNotFound[] = "Authorization Code not found %s";
inline constexpr char MsgOAuth2RefreshTokenNotFound[] = "Refresh Token not found %s";
inline constexpr char MsgOAuth2InvalidRequest[] = "Invalid request";
// The value just presented goes first and the earlier one second. Both are strings, so a swap goes
// unnoticed by the compiler and reports the wrong one as new. The client and scope texts below use
// the same order.
inline constexpr char MsgOAuth2RedirectURIDiffers[] =
    "Redirect_URI %s is different from previous value %s";
inline constexpr char MsgOAuth2ClientIdDiffers[] =
    "Client_Id %s is different from previous value %s";
// Names neither the stored secret nor the posted one.
inline constexpr char MsgOAuth2ClientSecretDiffers[] =
    "ClientSecret is different from the registered one";
inline constexpr char MsgOAuth2CodeExpired[] = "Authorization Code expired";
inline constexpr char MsgOAuth2ScopeDiffers[] = "Scope %s is different from previous value %s";
inline constexpr char MsgOAuth2AppNotAssigned[] = "Application is not Assigned.";

// HTTP client and OAuth client base.
inline constexpr char MsgHTTPUserAgent[] = "Mozilla/5.0 (Teslowen 4.4.6)";
// Takes two strings, the error and then its description: "invalid_grant" and "Code expired" give
// "Error invalid_grant. Code expired". An empty description leaves a trailing blank.
inline constexpr char MsgOAuthTokenError[] = "Error %s. %s";
inline constexpr char MsgOAuthError[] = "OAuth Error";
inline constexpr char MsgOAuthTokenEmpty[] = "Token is empty";
// %zu matches std::size_t, so a limit of that type goes in without a cast. An int argument would
// have the wrong width where std::size_t has 64 bits.
inline constexpr char MsgHTTPResponseTooLarge[] = "HTTP response larger than %zu bytes.";
inline constexpr char MsgHTTPLogNotOpened[] = "Cannot open the HTTP log file %s";

// Presence protocol: error texts by code (codes 6 and 30 carry none).
inline constexpr char MsgPresenceMemberExists[] = "Member already exists.";
inline constexpr char MsgPresenceMemberDenied[] = "Create New Member request has been denied.";
inline constexpr char MsgPresenceMemberNotExists[] = "Member not exists.";
inline constexpr char MsgPresenceChannelNotExists[] = "Channel not exists";
inline constexpr char MsgPresenceSubscriptionDenied[] =
    "Create Subscription request has been denied.";
inline constexpr char MsgPresenceSubscriptionExists[] = "Subscription already exists.";
inline constexpr char MsgPresenceSubscriptionNotExists[] = "Subscription not exists.";
inline constexpr char MsgPresencePublishDenied[] = "Publish Message request has been denied.";

// Default publish/subscribe and RPC protocol.
inline constexpr char MsgRPCMethodNotFound[] =
    "Method not found. The method does not exist / is not available.";
inline constexpr char MsgTooManyStoredMessages[] = "Too many messages awaiting release.";
inline constexpr char MsgTooManyPendingCalls[] = "Too many calls awaiting an answer.";
inline constexpr char MsgTooManyTransactions[] = "Too many open transactions.";
inline constexpr char MsgTooManyTransactionMessages[] = "Too many messages in a transaction.";
inline constexpr char MsgTooManyUnacknowledged[] = "Too many messages awaiting acknowledgment.";
inline constexpr char MsgChannelNameTooLong[] = "Channel name too long.";
inline constexpr char MsgPresenceWriteFailed[] = "Write to a member failed.";

// Client opening handshake.
inline constexpr char MsgErrorDecodingSwitchingProtocols[] =
    "Error Decoding Header: Switching Protocols";
// Reads exactly like MsgErrorDecodingHeaderUpgrade in the server group, so the text alone does not
// tell which side failed. With two constants, either can change without the other.
inline constexpr char MsgErrorDecodingUpgrade[] = "Error Decoding Header: Upgrade";
// The accept value is Base64 of the SHA-1 digest over the sent key and a fixed GUID: 20 bytes,
// hence 28 characters. An answer stored from an earlier handshake therefore does not match a fresh
// key.
inline constexpr char MsgInvalidAcceptKey[] = "Handshake Error: Invalid Accept Key";
// The name stands just before the full stop: "chat" gives "Protocol not supported chat." An empty
// name, as when a subprotocol was offered and none answered, leaves a blank before the full stop.
inline constexpr char MsgProtocolNotSupportedClient[] = "Protocol not supported %s.";
inline constexpr char MsgHandshakeAnswerTooLarge[] = "Handshake Error: Answer header too large.";
inline constexpr char MsgExtensionNotOffered[] = "Handshake Error: Extension %s not offered.";
inline constexpr char MsgConflictingExtensions[] =
    "Handshake Error: More than one compression extension accepted.";
inline constexpr char MsgInvalidRequestPath[] = "Invalid character in request path.";
inline constexpr char MsgHandshakeNoAnswer[] = "Handshake Error: No answer in time.";

// Client connection: the WebSocket connect over an HTTP/2 stream.
inline constexpr char MsgRFC8441ConnectNotEnabled[] =
    "Error reading Frame Settings: connect is not enabled.";
// Begins with the whole text of MsgRFC8441ConnectNotEnabled, so a search for that one finds both;
// only the second sentence tells them apart.
inline constexpr char MsgRFC8441FallBack[] =
    "Error reading Frame Settings: connect is not enabled. Connecting again over HTTP/1.1.";
// HTTP/2 has no status 101: an accepted WebSocket connect is answered with a success status
// instead. The "<>" means "not equal".
inline constexpr char MsgRFC8441StatusNot200[] = "Error reading Frame Headers: status <> 200";
inline constexpr char MsgRFC8441InvalidFrameType[] = "Invalid Frame Type.";
// %u fits the unsigned 32-bit error code of HTTP/2; with %d a code above 2147483647 would print as
// negative.
inline constexpr char MsgRFC8441GoAway[] =
    "Error reading Frame GoAway: the server ended the HTTP/2 connection (error code %u).";
// RST_STREAM ends one stream while the connection and its other streams can go on, unlike GOAWAY
// above, which concerns the whole connection.
inline constexpr char MsgRFC8441StreamReset[] =
    "Error reading Frame RST_STREAM: the server reset the WebSocket stream (error code %u).";
inline constexpr char MsgRFC8441ProtocolError[] = "HTTP/2 error: %s";
inline constexpr char MsgRFC8441StreamEnded[] = "The WebSocket stream has ended.";

// Client component: the URL.
inline constexpr char MsgLoadBalancerNoServer[] = "Load-balancer answer names no server: %s";
inline constexpr char MsgLoadBalancerHeaderTooLong[] = "Load-balancer message header too long.";
inline constexpr char MsgInvalidURL[] = "Invalid URL: %s";
// The int lets a port out of range appear as given. Narrowed to 16 bits before formatting, 70000
// would show as 4464 and hide the mistake.
inline constexpr char MsgInvalidPort[] = "Invalid port %d";

// TLS layer over OpenSSL.
inline constexpr char MsgSSLCouldNotLoadLibrary[] = "Could not load SSL library.";
inline constexpr char MsgSSLModeNotSet[] = "Mode has not been set.";
inline constexpr char MsgSSLGetMethodError[] = "Error getting SSL method.";
inline constexpr char MsgSSLCreatingContextError[] = "Error creating SSL context.";
inline constexpr char MsgSSLLoadingRootCertError[] = "Could not load root certificate.";
inline constexpr char MsgSSLLoadingCertError[] = "Could not load certificate.";
// Names the password because, for an encrypted key, a wrong one makes loading fail just as a
// damaged file does.
inline constexpr char MsgSSLLoadingKeyError[] = "Could not load key, check password.";
inline constexpr char MsgSSLLoadingDHParamsError[] = "Could not load DH Parameters.";
inline constexpr char MsgSSLSettingCipherError[] = "SetCipher failed.";
inline constexpr char MsgSSLUpdatingALPNError[] = "Error Updating ALPN Protocols";
inline constexpr char MsgSSLCreatingSessionError[] = "Error creating SSL session.";
inline constexpr char MsgSSLSetExDataError[] = "SSL_set_ex_data failed";
inline constexpr char MsgSSLDataBindingError[] = "Error binding data to SSL socket.";
inline constexpr char MsgSSLFDSetError[] = "Error setting File Descriptor for SSL";
inline constexpr char MsgSSLConnectError[] = "Error connecting with SSL.";
inline constexpr char MsgSSLAcceptError[] = "Error accepting connection with SSL.";
// HTTP/2 frame classes and settings.
inline constexpr char MsgH2PaddingInvalid[] = "Padding Length is invalid.";
inline constexpr char MsgH2StreamDependsOnItself[] = "Stream cannot depends on itself.";
inline constexpr char MsgH2FrameSizeError[] = "Frame Size Error.";
inline constexpr char MsgH2SettingsAckPayload[] =
    "When Settings FRAME has ACK enabled, payload must be empty.";
// One setting takes 6 octets, a 16-bit identifier and a 32-bit value. A payload of 18 holds three
// settings; one of 20 leaves 2 octets over.
inline constexpr char MsgH2SettingsPayloadSize[] =
    "SETTINGS FRAME: Payload must be multiple of 6 octets.";
inline constexpr char MsgH2InvalidPingPayload[] = "Invalid Ping Frame Payload.";
inline constexpr char MsgH2WindowUpdatePayloadSize[] =
    "WINDOW UPDATE FRAME: Payload must be multiple of 4 octets.";
inline constexpr char MsgH2WindowUpdateIncrement[] =
    "WINDOW UPDATE FRAME: WindowSizeIncrement value must be between 1 and 2^30";
inline constexpr char MsgH2PseudoAfterRegular[] =
    "PSEUDO-HEADERS cannot appear in a Header Block AFTER a REGULAR field.";
// Fields such as Connection, Keep-Alive and Upgrade steer an HTTP/1.1 connection; HTTP/2 does that
// with frames, so they make a message malformed.
inline constexpr char MsgH2ConnectionHeader[] = "CONNECTION HEADER fields are not allowed.";
// Names must be lower-case before they are encoded, so "Content-Type" has to be sent as
// "content-type".
inline constexpr char MsgH2UppercaseHeaderName[] = "HEADER name cannot contain UPPERCASE letters.";
// The name goes first and the value second, in quotes so that an empty value is visible: ":path"
// with no text gives "PSEUDO-HEADER :path value "" is invalid."
inline constexpr char MsgH2PseudoValueInvalid[] = "PSEUDO-HEADER %s value \"%s\" is invalid.";
inline constexpr char MsgH2TEHeader[] =
    "TE HEADER must not contain any value other than \"trailers\".";
inline constexpr char MsgH2PseudoNotFound[] = "PSEUDO-HEADER %s not found.";
inline constexpr char MsgH2PseudoDuplicated[] = "PSEUDO-HEADER field cannot be duplicated.";
inline constexpr char MsgH2PseudoUnknown[] = "PSEUDO-HEADER field is Unknown.";
inline constexpr char MsgH2InvalidEnablePush[] = "Invalid value Enable Push";
inline constexpr char MsgH2InvalidInitialWindowSize[] = "Invalid Initial Window Size";
// The permitted range is 16384 to 16777215; the upper end is the largest number the 24-bit length
// field of a frame can hold.
inline constexpr char MsgH2InvalidMaxFrameSize[] = "Invalid Max Frame Size";

// HTTP/2 frame reader: frame header and header-block order.
inline constexpr char MsgH2UnknownFrameInBlock[] =
    "UNKNOWN frame must be preceded by Frame with no EndHeaders.";
inline constexpr char MsgH2FrameTooLarge[] = "Frame size greater than MaxFrameSize: %u";
inline constexpr char MsgH2PingFrameSize[] = "PING FRAME: Frame size must be 8 octets.";
// New streams must have rising identifiers: once a peer has opened stream 7, it cannot open stream
// 5.
inline constexpr char MsgH2StreamBelowLast[] =
    "StreamIdentifier is lower than LAST Stream Received.";
inline constexpr char MsgH2StreamUnexpected[] = "StreamIdentifier is Unexpected.";
// Stream zero stands for the connection as a whole, so frames that belong to one stream are
// refused on it. WINDOW_UPDATE has no text of this kind in the group, since it is valid both on
// zero and on a stream.
inline constexpr char MsgH2DataStreamZero[] = "DATA FRAME: Stream Identifier can not be zero.";
inline constexpr char MsgH2HeadersStreamZero[] = "HEADER FRAME: Stream Identifier can not be zero.";
inline constexpr char MsgH2PriorityStreamZero[] =
    "PRIORITY FRAME: Stream Identifier can not be zero.";
inline constexpr char MsgH2RSTStreamZero[] = "RST_STREAM FRAME: Stream Identifier can not be zero.";
// The opposite rule to DATA and HEADERS: SETTINGS, PING and GOAWAY apply to the whole connection
// and must use stream zero.
inline constexpr char MsgH2SettingsStreamNonZero[] =
    "SETTINGS FRAME: Stream Identifier can not be greater than zero.";
inline constexpr char MsgH2PushPromiseStreamZero[] =
    "PUSH PROMISE FRAME: Stream Identifier can not be zero.";
inline constexpr char MsgH2PingStreamNonZero[] =
    "PING FRAME: Stream Identifier can not be greater than zero.";
inline constexpr char MsgH2GoAwayStreamNonZero[] =
    "GO AWAY: Stream Identifier can not be greater than zero.";
inline constexpr char MsgH2ContinuationStreamZero[] =
    "CONTINUATION FRAME: Stream Identifier can not be zero.";
// A header block must be contiguous. This text is about the kind of frame before the CONTINUATION,
// the next about a block that END_HEADERS has already closed.
inline constexpr char MsgH2ContinuationNotInBlock[] =
    "CONTINUATION frame must be preceded by HEADERS, PUSH_PROMISE or CONTINUATION.";
inline constexpr char MsgH2ContinuationNoOpenBlock[] =
    "CONTINUATION frame must be preceded by Frame with no EndHeaders.";

// HTTP/2 streams and flow control.
inline constexpr char MsgH2HeadersAfterEndHeaders[] =
    "HEADER Frame cannot be received after receive EndHeaders = True.";
inline constexpr char MsgH2WindowIncrementExceeded[] =
    "WINDOW UPDATE FRAME: Window Size Increment has exceed 2^30.";
inline constexpr char MsgH2IdleStream[] = "Idle Stream only accepts HEADERS or PUSHPROMISE frames.";
inline constexpr char MsgH2ReservedLocalStream[] =
    "Reserved Local Stream only accepts RST_STREAM, PRIORITY or WINDOW_UPDATE Frames.";
// Differs from the local case by HEADERS: here the peer made the promise, so the response headers
// come from its side.
inline constexpr char MsgH2ReservedRemoteStream[] =
    "Reserved Remote Stream only accepts HEADERS, RST_STREAM, PRIORITY or WINDOW_UPDATE Frames.";
// The peer has already ended its side with END_STREAM, so further HEADERS or DATA from it have no
// place.
inline constexpr char MsgH2HalfClosedRemoteStream[] =
    "Half Closed Remote Stream only accepts RST_STREAM, PRIORITY or WINDOW_UPDATE Frames.";
inline constexpr char MsgH2ClosedStream[] = "Closed Stream only accepts PRIORITY frames.";
// Parity tells who opened a stream: clients use odd identifiers, servers even ones. Which of this
// text and the next applies thus depends on the receiver's role.
inline constexpr char MsgH2StreamIdentifierEven[] = "Received Stream Identifier is Even.";
inline constexpr char MsgH2StreamIdentifierOdd[] = "Received Stream Identifier is Odd.";
// The sum over all DATA frames counts, without padding: a declared 15 is met by frames of 10 and 5
// octets.
inline constexpr char MsgH2ContentLength[] =
    "CONTENT-LENGTH is not equal the DATA frame payload length";
inline constexpr char MsgH2TooManyStreams[] = "Too many streams.";
inline constexpr char MsgH2SendQueueFull[] = "DATA send queue is full.";

// HPACK header compression.
inline constexpr char MsgHpackInvalidInteger[] = "Invalid Integer.";
inline constexpr char MsgHpackMaxStringLength[] = "Maximum string length exceeded";
inline constexpr char MsgHpackInvalidHuffman[] = "Invalid huffman code";
// EOS may appear only in part, as padding; a complete EOS code inside a string is a decoding
// error.
inline constexpr char MsgHpackHuffmanEOS[] = "Encountered EOS in huffman code";
// Padding just fills the last octet, so 7 bits is the most that can be needed; 8 or more would be
// a superfluous octet.
inline constexpr char MsgHpackPaddingTooLong[] = "Padding exceeds 7 bits";
// The fill bits must all be ones, the start of the EOS code: a 5-bit code alone in an octet is
// followed by 111.
inline constexpr char MsgHpackInvalidPadding[] = "Invalid padding";
// A table size update may stand only at the start of a header block, before its first field.
inline constexpr char MsgHpackTableUpdateNotAllowed[] = "Table update is not allowed.";
inline constexpr char MsgHpackItemNotFound[] = "Table Header item not found.";
// The encoder may pick any table size up to the limit the decoder announced in its settings, but
// none above it.
inline constexpr char MsgHpackTableSizeLimit[] = "Table size limit exceeded";
inline constexpr char MsgHpackEmptyName[] = "HPACK: field name cannot be empty.";
inline constexpr char MsgHpackIndexNotFound[] = "Header cannot be found by index.";
inline constexpr char MsgHpackFieldTooLarge[] = "Header Field greater than MaxTableSize";
inline constexpr char MsgHpackBlockTruncated[] = "HPACK: header block ends inside a field.";
// Each field counts its name, its value and 32 octets more: 100 fields with 5-octet names and
// values come to 4200, not 1000.
inline constexpr char MsgHpackHeaderListTooLarge[] = "HPACK: header list size limit exceeded.";
inline constexpr char MsgHpackNoRoomForUpdate[] = "HPACK: no room for the table size update.";

}  // namespace qvt
