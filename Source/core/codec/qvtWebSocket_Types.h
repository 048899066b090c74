// Enumerations passed between every layer of the library. Plain enums with a
// fixed underlying type, so that values read as `opText`; the ordinal of each
// value is its position.
#pragma once

#include <cstdint>

namespace qvt {

enum TOpcode : std::uint8_t { opContinuation, opText, opBinary, opClose, opPing, opPong, opNone };
enum TwsSpecification : std::uint8_t { spRFC6455, spHixie76, spRFC8441 };
enum TwsMessageType : std::uint8_t { mtText, mtBinary };
enum TPayload : std::uint8_t { pa7bits, pa16bits, pa64bits };
enum TwsServerType : std::uint8_t { wsTCP, wsHTTP };
enum TwsNotifyEvent : std::uint8_t { neNoSync, neAsynchronous, neSynchronous };
enum TwsTransport : std::uint8_t {
    trpUndefined,
    trpRFC6455,
    trpHixie76,
    trpFlash,
    trpSSE,
    trpTCP,
    trpHTTP,
    trpRFC8441,
    trpHTTP2
};
enum TwsApplicationMode : std::uint8_t { appNone, appServer, appClient };
enum TwsQoS : std::uint8_t { qosLevel0, qosLevel1, qosLevel2 };
enum TwsQueue : std::uint8_t { queueLevel0, queueLevel1, queueLevel2 };
enum TwsFragmentedMessages : std::uint8_t { frgOnlyBuffer, frgOnlyFragmented, frgAll };
enum TwsStreaming : std::uint8_t { stmNone, stmFirst, stmContinue, stmLast, stmContinueAndLast };
enum TwsSSLHandler : std::uint8_t { sslClient, sslServer, sslSession, sslProxy, sslLoadBalancer };
enum TwsProxy : std::uint8_t { pxyHTTP, pxySOCKS };
enum TwsQueueMsgLevels : std::uint8_t { qmNone, qmLevel0, qmLevel1, qmLevel2 };
enum TwsProtocolMessage : std::uint8_t { msgText, msgBinary, msgTextBinary };
enum TwsIPVersion : std::uint8_t { ipV4, ipV6 };
enum TwsAuthentication : std::uint8_t { authNone, authSession, authURL, authBasic, authOAuth2 };
enum TwsTLSVersions : std::uint8_t { tlsUndefined, tls1_0, tls1_1, tls1_2, tls1_3 };
enum TwsTLSIOHandler : std::uint8_t { iohOpenSSL, iohSChannel };
enum TwsOpenSSLAPI : std::uint8_t { oslAPI_1_0, oslAPI_1_1 };
enum TtcpEOFScanBuffer : std::uint8_t { eofScanNone, eofScanLatestBytes, eofScanAllBytes };
enum TwsIOHandler : std::uint8_t { iohDefault, iohIOCP };
enum TqvtThreadListType : std::uint8_t { tdlThreadDictionary, tdlOnlyThread, tdlOnlyDictionary };

/// Policy of `TqvtThreadList::Add` for an item that is already in the list.
enum TDuplicates : std::uint8_t { dupIgnore, dupAccept, dupError };

}  // namespace qvt
