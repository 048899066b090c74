// The library's message texts, in one place. Texts with placeholders are
// printf formats (%s, %d); "%x" in the list texts stands for an upper-case
// hexadecimal address and is substituted by the caller. Add a text with a
// small insertion in its group; never reorder or rename existing ones.
#pragma once

namespace qvt {

// General routines: conversion, stream, list and mask failures.
inline constexpr char MsgInvalidInteger[] = "'%s' is not a valid integer value";
inline constexpr char MsgStreamReadError[] = "Stream read error";
inline constexpr char MsgListDuplicates[] = "List does not allow duplicates ($0%x)";
inline constexpr char MsgListIndexOutOfBounds[] = "List index out of bounds (%d)";
inline constexpr char MsgInvalidMask[] = "'%s' is an invalid mask at (%d)";
inline constexpr char MsgRandomFailed[] = "Secure random generator failed.";
inline constexpr char MsgHeaderTooLong[] = "Stream text header too long.";

// Main-thread queue and timers.
inline constexpr char MsgNotMainThread[] =
    "CheckSynchronize called from a thread that is not the main thread.";

// Connections and components.
inline constexpr char MsgProtocolNotSupported[] = "Error Protocol: %s not supported.";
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

// Files protocol transfers.
inline constexpr char MsgFileRejected[] = "File Rejected.";
inline constexpr char MsgFileCancelled[] = "File Cancelled.";
inline constexpr char MsgAlreadySendingFile[] = "Already sending a File, wait a try again later.";
inline constexpr char MsgFileSizeMismatch[] =
    "Error receiving file, expected size of %d and received %d.";
inline constexpr char MsgCannotOpenFile[] = "Cannot open file \"%s\". %s";
inline constexpr char MsgCannotWriteFile[] = "Cannot write file \"%s\". %s";

// RFC 6455 frames ("Invalid UTF8 message" and "Invalid close code" are above).
inline constexpr char MsgErrorWritingMessage[] = "Error writing message %s.";
inline constexpr char MsgUnexpectedContinuation[] =
    "Unfragmented message after continuation frame with FIN";
inline constexpr char MsgTextInsideFragmented[] =
    "OpCode error, received opText after Continuation not finished";
inline constexpr char MsgBinaryInsideFragmented[] =
    "OpCode error, received opBinary after Continuation not finished";
inline constexpr char MsgInvalidOpCode[] = "Invalid Control OptCode";
inline constexpr char MsgInvalidRSV[] = "Invalid value of RSV while no Extension Negotiated";
inline constexpr char MsgFragmentedControl[] = "Control Message must not be fragmented";
inline constexpr char MsgNotMasked[] = "Message is not masked";
inline constexpr char MsgMasked[] = "Message is masked";
inline constexpr char MsgControlTooLong[] =
    "Control frames are only allowed to have payload up to and including 125 octets";
inline constexpr char MsgInvalidPayloadLength[] = "Invalid payload length";
inline constexpr char MsgInvalidCloseLength[] = "Invalid Payload length for close code";
inline constexpr char MsgFrameTooBig[] = "Frame too big";
inline constexpr char MsgMessageTooBig[] = "Message too big";
inline constexpr char MsgCloseReasonTooLong[] = "Close reason too long";

// Server-Sent Events, raw TCP and HTTP/1.1 replies on a connection.
inline constexpr char MsgRawTCPMessageTooBig[] =
    "Raw TCP message too big: no end-of-frame delimiter found.";
inline constexpr char MsgInvalidHeaderValue[] = "Invalid character in HTTP header value.";

// Handshake keys, Hixie-76 framing and compression extensions.
inline constexpr char MsgErrorDecodingKey[] = "Error decoding sec-webSocket-key.";
inline constexpr char MsgInvalidWindowBits[] = "Invalid Value for WindowBits %d";
inline constexpr char MsgErrorInflatingFrame[] = "Error Inflating Frame.";
inline constexpr char MsgErrorDeflatingFrame[] = "Error Deflating Frame.";
inline constexpr char MsgInflatedMessageTooBig[] = "Decompressed message too big.";
inline constexpr char MsgHixie76MessageTooBig[] = "Hixie-76 message too big.";
inline constexpr char MsgDigestFailed[] = "Message digest failed.";

// First request of a server connection, and the compiled-in resources.
inline constexpr char MsgRequestHeadTooLarge[] = "Request header block too large.";
inline constexpr char MsgBadRequestLine[] = "Malformed request line.";
inline constexpr char MsgBadHeaderLine[] = "Malformed request header line.";
inline constexpr char MsgBadContentLength[] = "Invalid Content-Length.";
inline constexpr char MsgConflictingContentLength[] = "Conflicting Content-Length values.";
inline constexpr char MsgRequestBodyTooLarge[] = "Request body too large.";
inline constexpr char MsgTransferEncodingNotSupported[] = "Transfer-Encoding not supported.";
inline constexpr char MsgResourceNotFound[] = "Resource %s not found";

// Server opening handshake and first-request dispatcher.
inline constexpr char MsgErrorDecodingHeaderGET[] = "Error Decoding Header: GET";
inline constexpr char MsgErrorDecodingHeaderUpgrade[] = "Error Decoding Header: Upgrade";
inline constexpr char MsgErrorDecodingHeaderWebSocket[] = "Error Decoding Header: WebSocket";
inline constexpr char MsgErrorDecodingHeaderKey[] = "Error Decoding Header: WebSocket-Key";
inline constexpr char MsgOriginNotAllowed[] = "Origin %s not allowed";
inline constexpr char MsgConnectionRejected[] = "Connection rejected by server.";
inline constexpr char MsgRequestTimeOut[] = "Request not complete in time.";
inline constexpr char MsgRequestIncomplete[] = "Connection closed before the request was complete.";
inline constexpr char MsgRequestNotSupported[] = "Request not supported.";

// OAuth 2 authorization server: token endpoint error descriptions.
inline constexpr char MsgOAuth2CodeNotFound[] = "Authorization Code not found %s";
inline constexpr char MsgOAuth2RefreshTokenNotFound[] = "Refresh Token not found %s";
inline constexpr char MsgOAuth2InvalidRequest[] = "Invalid request";
inline constexpr char MsgOAuth2RedirectURIDiffers[] =
    "Redirect_URI %s is different from previous value %s";
inline constexpr char MsgOAuth2ClientIdDiffers[] =
    "Client_Id %s is different from previous value %s";
inline constexpr char MsgOAuth2ClientSecretDiffers[] =
    "ClientSecret %s is different from previous value %s";
inline constexpr char MsgOAuth2ScopeDiffers[] = "Scope %s is different from previous value %s";
inline constexpr char MsgOAuth2AppNotAssigned[] = "Application is not Assigned.";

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

// Client opening handshake.
inline constexpr char MsgErrorDecodingSwitchingProtocols[] =
    "Error Decoding Header: Switching Protocols";
inline constexpr char MsgErrorDecodingUpgrade[] = "Error Decoding Header: Upgrade";
inline constexpr char MsgInvalidAcceptKey[] = "Handshake Error: Invalid Accept Key";
inline constexpr char MsgProtocolNotSupportedClient[] = "Protocol not supported %s.";
inline constexpr char MsgHandshakeAnswerTooLarge[] = "Handshake Error: Answer header too large.";
inline constexpr char MsgExtensionNotOffered[] = "Handshake Error: Extension %s not offered.";
inline constexpr char MsgConflictingExtensions[] =
    "Handshake Error: More than one compression extension accepted.";
inline constexpr char MsgInvalidRequestPath[] = "Invalid character in request path.";
inline constexpr char MsgHandshakeNoAnswer[] = "Handshake Error: No answer in time.";

// Client component: steps that this build does not offer yet, and the URL.
inline constexpr char MsgClientTLSNotAvailable[] = "TLS is not available for the client yet.";
inline constexpr char MsgClientRFC8441NotAvailable[] =
    "RFC 8441 connect is not available for the client yet.";
inline constexpr char MsgClientSessionNotAvailable[] =
    "Session authentication is not available for the client yet.";
inline constexpr char MsgClientLoadBalancerNotAvailable[] =
    "Load-balancer lookup is not available for the client yet.";
inline constexpr char MsgInvalidURL[] = "Invalid URL: %s";
inline constexpr char MsgInvalidPort[] = "Invalid port %d";

}  // namespace qvt
