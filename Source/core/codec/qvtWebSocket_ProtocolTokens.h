// The subprotocol tokens of the library's protocols, in one place: the
// protocol servers negotiate under them and the served browser files are
// named after them ("qvt.presence.js", ...), so both read the same constant.
#pragma once

namespace qvt {

/// The default publish/subscribe and RPC protocol.
inline constexpr char DefaultProtocolToken[] = "qvt.default";
/// The Files protocol.
inline constexpr char FilesProtocolToken[] = "qvt.files";
/// The presence protocol.
inline constexpr char PresenceProtocolToken[] = "qvt.presence";
/// The WebRTC signalling protocol.
inline constexpr char WebRTCProtocolToken[] = "qvt.webrtc";
/// The AppRTC room server.
inline constexpr char AppRTCProtocolToken[] = "qvt.apprtc";
/// The dataset protocol; only its browser script and page are served here.
inline constexpr char DatasetProtocolToken[] = "qvt.dataset";
/// WAMP version 1; clients offering it in other letters are served too.
inline constexpr char WAMPProtocolToken[] = "WAMP";
/// The stem of the WAMP served files: a dotted name like the other tokens,
/// since the WAMP token itself is the bare "WAMP".
inline constexpr char WAMPFileStem[] = "qvt.wamp";

}  // namespace qvt
