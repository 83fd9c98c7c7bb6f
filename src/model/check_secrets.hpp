#pragma once

// The credential-bearing members of a check definition, which never reach a page: the edit data
// of the monitors section carries them masked, and a save that posts a masked value back keeps
// the stored one. Masking and keeping are one rule, kept here so the two sides cannot drift.
//
// Masked: the members password, ssh_password, ssh_private_key, wireguard_private_key,
// wireguard_preshared_key, profile_import and tunnel_key become null; every header value becomes
// ""; the user information of a URL in any other text member is removed ("https://u:p@h/x" is
// shown as "https://h/x"), and of a test URL also without a scheme ("u:p@h/x" as "h/x").

#include "model/check_definition.hpp"
#include "util/result.hpp"

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace castellavor {

// Whether `member` is one of the members masked as a whole.
bool is_secret_check_member(std::string_view member);

// The text without the user information of its URL ("scheme://user:pass@host..." becomes
// "scheme://host..."); none when the text is no URL with user information.
std::optional<std::string> url_without_userinfo(std::string_view text);

// A text member's value as the edit form shows it (not for the members masked as a whole).
std::string shown_member_text(std::string_view member, std::string_view text);

// The definition as the edit form may show it (the object form, members in declaration order).
nlohmann::ordered_json masked_check_json(const CheckDefinition& definition);

// A text the node wrote (a result's message, a refusal) with the stored secrets it quotes masked
// as the edit form masks them: the user information of every URL in it removed, and the value
// left out of the sentences that quote a secret member ("the stored tunnel_key 010 is refused"
// becomes "the stored tunnel_key is refused", "managed GRE key 010 is no key ..." and wg's "Key is
// not the correct length or format: `...'" alike). Results are made and read through it, so texts
// kept before this rule are shown masked too.
std::string mask_quoted_secrets(std::string_view text);

// Whether the two definitions send their secrets to the same server: the same kind (http and
// https count as one, sharing a record), and the same host as typed (ftp: target; http(s): host
// and connect host; proxy: type, proxy host and server host; tunnel: protocol and outer remote).
// Ports do not count: another port on the same host is the same server.
bool same_secret_server(const CheckDefinition& before, const CheckDefinition& after);

// Puts the stored values back where the posted definition carries them masked: a secret member
// absent, null or blank; a header whose value is blank (a header left blank is dropped: it sends
// nothing); the login of a URL posted without one. Secrets and header values go back only while
// the server they are for is unchanged (same_secret_server; another kind keeps nothing), and a
// proxy posted with a link of its own keeps none: the link's credentials, or none, replace them.
// A URL's login follows that URL's own server by the same rule (its host as typed, ports aside),
// whatever the monitor's. A tunnel's own WireGuard private key stays whatever the peer, and so do
// the keys both ends of a tunnel share (tunnel key, WireGuard preshared key) while the protocol is
// the same: the pair does not change when the peer's address does. `dropped`, when given, gets
// the members ("headers" for header values, the URL's member for its login) whose stored secret
// stayed behind because its server changed.
Result<CheckDefinition> keep_stored_secrets(const CheckDefinition& stored, const CheckDefinition& posted,
                                            std::vector<std::string>* dropped = nullptr);

}  // namespace castellavor
