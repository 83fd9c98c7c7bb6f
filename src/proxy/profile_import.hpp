#pragma once

// The import of a pasted profile into a v2ray monitor: a share link (vmess, vless, trojan, ss),
// a proxy URI (socks5, socks, http, https), a link of another scheme, or a WireGuard
// configuration. The monitor form's save handler calls apply_profile_import.

#include "model/check_values.hpp"
#include "model/proxy_check.hpp"
#include "util/result.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace castellavor {

// What a pasted profile contributes to the monitor form.
struct ImportedProfile {
    std::optional<std::string> proxy_host;
    std::optional<std::string> username;
    std::optional<std::string> password;
    std::optional<std::string> server_host;
    std::optional<std::string> server_name;
    std::optional<std::string> notes;  // "key=value" pieces joined with "; "
    std::optional<std::string> wireguard_peer;
    std::optional<uint16_t> proxy_port;
    std::optional<uint16_t> server_port;
    ProxyType proxy_type = ProxyType::other_v2ray;
    std::optional<LocalEntryType> local_entry_type;
    bool operator==(const ImportedProfile&) const = default;
};

// Recognises the form of the pasted text and reads it.
Result<ImportedProfile> import_profile_text(std::string_view text);

Result<ImportedProfile> import_vmess_link(std::string_view text);
Result<ImportedProfile> import_uri_profile(std::string_view text, ProxyType kind);
Result<ImportedProfile> import_shadowsocks_link(std::string_view text);
Result<ImportedProfile> import_proxy_uri(std::string_view text, ProxyType kind, LocalEntryType entry);
Result<ImportedProfile> import_wireguard_config(std::string_view text);
Result<ImportedProfile> import_other_uri(std::string_view text);

// Appends "key=value" when the value is present and not blank (trimmed).
void push_import_note(std::vector<std::string>& notes, std::string_view key, const std::optional<std::string>& value);
std::optional<std::string> join_import_notes(const std::vector<std::string>& notes);

// The configuration text without its PrivateKey and PresharedKey lines, so the stored monitor
// (and the panel showing it) never holds the tunnel's secrets.
std::string strip_wireguard_secrets(std::string_view text);

// For the save handler: `check` holds the monitor as the form gave it (a blank field may be
// absent or blank). Imports `pasted_text`, merges the profile under the fields filled in by
// hand (a text field keeps the form's value when it is not blank, a port when it is given,
// `transport` when it is not empty; the imported proxy type always wins, the local entry type
// when the profile has one), and keeps the pasted text as `profile_import` (a WireGuard
// configuration without its secret lines). On error the check is left unchanged and the text
// is the notice the handler shows.
Status apply_profile_import(V2raySimulationCheck& check, std::string_view pasted_text);

}  // namespace castellavor
