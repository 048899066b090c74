// Subprotocol token rules: which registered object answers a negotiated
// subprotocol, and the comma list of registered tokens (written for a
// client's handshake offer, read back by a server's choice). Pure text work
// on what peers and applications send; no object or lock is touched here.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qvt {

/// The broker's subprotocol token: a connection that negotiated it carries
/// several subprotocols in broker envelopes.
inline constexpr char BrokerProtocol[] = "qvt.broker";

namespace detail {

/**
 * Whether an object with token (or comma list of tokens) `protocol` and
 * prefix `guid` answers the negotiated subprotocol `negotiated`. ASCII
 * letters compare without regard to case. In order: `guid` + "." +
 * `protocol`; `protocol` itself; then, when `protocol` holds a comma, each
 * item of it (split at commas only, blanks kept) with and without the
 * prefix. Without a GUID the prefixed forms start with "." and so never
 * equal a negotiated token.
 */
[[nodiscard]] bool ProtocolMatches(std::string_view negotiated, std::string_view protocol,
                                   std::string_view guid);

/// One registered object as the handshake offer sees it.
struct TOfferedProtocol {
    std::string Protocol;
    std::string Guid;
};

/**
 * The comma list a client offers: the broker token first (once) when an
 * object's token is exactly the broker's; then, for every other object in
 * order, its token, or each item of its token list (split at commas and
 * blanks, double quotes grouping), each prefixed by Guid + "." when the
 * object has a GUID. Items holding a blank, comma, quote or control
 * character are written in double quotes (inner quotes doubled).
 */
[[nodiscard]] std::string BuildProtocolOffer(const std::vector<TOfferedProtocol>& objects);

/**
 * Reads a comma list the way `BuildProtocolOffer` writes it: items end at a
 * comma or a blank (any character up to ' '), an item that starts with a
 * double quote runs to its closing quote (a doubled quote stands for one),
 * and a comma at the very end adds an empty last item.
 */
[[nodiscard]] std::vector<std::string> SplitProtocolOffer(std::string_view text);

}  // namespace detail
}  // namespace qvt
