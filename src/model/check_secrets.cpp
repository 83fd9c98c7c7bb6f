#include "model/check_secrets.hpp"

#include "util/json_text.hpp"
#include "util/text.hpp"
#include "util/url_coding.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <span>
#include <nlohmann/json.hpp>

namespace castellavor {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::array<std::string_view, 7> kSecretMembers{
    "password", "ssh_password", "ssh_private_key", "wireguard_private_key", "wireguard_preshared_key",
    "profile_import", "tunnel_key"};

bool is_scheme(std::string_view text) {
    if (text.empty() || !std::isalpha(static_cast<unsigned char>(text.front()))) return false;
    return std::all_of(text.begin(), text.end(), is_url_scheme_character);
}

Json definition_json(const CheckDefinition& definition) {
    return Json::parse(serialize_check_definition(definition), nullptr, false);
}

bool is_blank_value(const Json& value) { return value.is_null() || (value.is_string() && is_blank(value.get<std::string>())); }

// A proxy check's test URL is a URL whatever it starts with: one an earlier version stored
// without a scheme ("op:pw@h:8080/x", which curl reads as http) shows without its login too.
bool is_url_member(std::string_view member) { return member == "test_url"; }

std::optional<std::string> schemeless_url_without_login(std::string_view text) {
    if (text.find("://") != std::string_view::npos) return std::nullopt;
    const std::size_t at = text.substr(0, text.find_first_of("/?#")).rfind('@');
    if (at == std::string_view::npos) return std::nullopt;
    return std::string(text.substr(at + 1));
}

// A text member as the edit form shows it, when that differs from the text: a URL's login left out.
std::optional<std::string> shown_without_login(std::string_view member, std::string_view text) {
    if (auto masked = url_without_userinfo(text)) return masked;
    if (is_url_member(member)) return schemeless_url_without_login(text);
    return std::nullopt;
}

// Header values posted blank are masked: the stored ones go back when `keep`, and a header still
// blank is none (a blank value sends nothing). Whether a stored value stayed behind.
bool keep_stored_headers(Json& posted, const Json& stored, bool keep) {
    if (!posted.is_object()) return false;
    bool left_behind = false;
    for (auto header = posted.begin(); header != posted.end();) {
        if (!is_blank_value(header.value())) {
            ++header;
            continue;
        }
        const auto old_value = stored.is_object() ? stored.find(header.key()) : stored.end();
        const bool had_value = old_value != stored.end() && !is_blank_value(*old_value);
        if (had_value && keep) {
            header.value() = *old_value;
            ++header;
            continue;
        }
        left_behind = left_behind || had_value;
        header = posted.erase(header);
    }
    return left_behind;
}

// The members naming the server a kind's secrets are sent to: a stored secret goes back into
// an edit only while these are unchanged, so a password never reaches another server. A server
// is its host: another port on the same host is the same server (a service moved to a new port
// keeps its password).
std::span<const std::string_view> secret_server_members(std::string_view kind) {
    static constexpr std::array<std::string_view, 1> kFtp{"target"};
    static constexpr std::array<std::string_view, 2> kWeb{"host", "connect_host"};
    static constexpr std::array<std::string_view, 3> kProxy{"proxy_type", "proxy_host", "server_host"};
    static constexpr std::array<std::string_view, 2> kTunnel{"protocol", "outer_remote"};
    if (kind == "ftp") return kFtp;
    if (kind == "http" || kind == "https") return kWeb;
    if (kind == "v2ray") return kProxy;
    if (kind == "tunnel") return kTunnel;
    return {};
}

Json trimmed_member(const Json& definition, std::string_view member) {
    const auto found = definition.find(member);
    if (found == definition.end()) return nullptr;
    if (found->is_string()) return std::string(trim(found->get<std::string>()));
    return *found;
}

bool same_secret_server(const Json& stored, const Json& posted, std::string_view kind) {
    return std::ranges::all_of(secret_server_members(kind), [&](std::string_view member) {
        return trimmed_member(stored, member) == trimmed_member(posted, member);
    });
}

// Kinds that share one record (http and https, ssh and sftp): a change between them keeps every
// member, and the secrets follow their server as within one kind.
CheckKind record_of(CheckKind kind) {
    if (kind == CheckKind::https) return CheckKind::http;
    if (kind == CheckKind::sftp) return CheckKind::ssh;
    return kind;
}

// A URL taken apart at its user information: "<scheme>://", the user information ("" when none),
// the host (an IPv6 address in its brackets) and what follows it (port, path, query).
struct UrlPieces {
    std::string_view scheme_part;
    std::optional<std::string_view> user_info;
    std::string_view host;
    std::string_view after_host;
};

std::optional<UrlPieces> url_pieces(std::string_view text) {
    const std::size_t separator = text.find("://");
    if (separator == std::string_view::npos || !is_scheme(text.substr(0, separator))) return std::nullopt;
    UrlPieces pieces;
    pieces.scheme_part = text.substr(0, separator + 3);
    std::string_view rest = text.substr(separator + 3);
    const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
        pieces.user_info = authority.substr(0, at);
        rest.remove_prefix(at + 1);
    }
    const std::size_t host_end = rest.starts_with('[') ? rest.find(']') : rest.find_first_of(":/?#");
    const std::size_t host_size =
        host_end == std::string_view::npos ? rest.size() : host_end + (rest.starts_with('[') ? 1 : 0);
    pieces.host = rest.substr(0, host_size);
    pieces.after_host = rest.substr(host_size);
    return pieces;
}

// A URL's login stays with the URL's own server, as a member's secret stays with its server (a
// server is its host as typed; another port is the same server): a URL posted without one gets
// the stored one back while it names the stored URL's host and `keep` holds. Whether the stored
// login stayed behind.
bool keep_url_login(Json& posted, const Json& stored, bool keep) {
    const std::string& old_text = stored.get_ref<const std::string&>();
    const std::optional<UrlPieces> old_url = url_pieces(old_text);
    if (!old_url || !old_url->user_info) return false;
    const std::string new_text = posted.get<std::string>();
    const std::optional<UrlPieces> new_url = url_pieces(new_text);
    // No URL any more, or one with a login of its own: the operator replaced the whole of it.
    if (!new_url || new_url->user_info) return false;
    if (!keep || new_url->host != old_url->host) return true;
    posted = std::string(new_url->scheme_part) + std::string(*old_url->user_info) + "@" + std::string(new_url->host) +
             std::string(new_url->after_host);
    return false;
}

// This node's own key, not a credential of the peer: kept whatever the peer.
bool is_own_secret(std::string_view member) { return member == "wireguard_private_key"; }

// A key the two ends of a tunnel share, copied by the operator to the peer's monitor: it belongs
// to the pair, which stays the same when the peer moves to another address, so it is kept while
// the protocol is (a new one would break the working pair).
bool is_pair_secret(std::string_view member) { return member == "tunnel_key" || member == "wireguard_preshared_key"; }

// A proxy monitor posted with a link of its own: what the link carries replaces the stored
// credentials, also those it leaves out.
bool carries_new_import(const Json& posted) {
    const auto found = posted.find("profile_import");
    return found != posted.end() && !is_blank_value(*found);
}

// A sentence quoting a stored value that may hold a secret: `words`, `opening`, the value,
// `close`. Masked, the value is shown as `shown` makes it: when that leaves nothing, the opening
// goes with it, and the close too unless `keeps_close`.
struct SecretQuote {
    std::string words;
    std::string_view opening;
    std::string_view close;
    std::string (*shown)(std::string_view value);
    bool keeps_close = true;
};

std::string left_out(std::string_view) { return {}; }

std::string test_url_shown(std::string_view url) { return shown_member_text("test_url", url); }

const std::vector<SecretQuote>& secret_quotes() {
    static const std::vector<SecretQuote> quotes = [] {
        std::vector<SecretQuote> made;
        for (std::string_view member : kSecretMembers)
            made.push_back({"the stored " + std::string(member), " ", " is refused", left_out});
        made.push_back({"the stored test_url", " ", " is refused", test_url_shown});
        made.push_back({"managed GRE key", " ", " is no key as ip reads it", left_out});
        made.push_back({"Key is not the correct length or format", ": `", "'", left_out, false});
        return made;
    }();
    return quotes;
}

std::string without_quoted_secrets(std::string text) {
    for (const SecretQuote& quote : secret_quotes()) {
        const std::string open = quote.words + std::string(quote.opening);
        for (std::size_t at = text.find(open); at != std::string::npos; at = text.find(open, at + 1)) {
            const std::size_t value = at + open.size();
            const std::size_t close = text.find(quote.close, value);
            if (close == std::string::npos) break;
            const std::size_t from = at + quote.words.size();
            // A value left out already: the words and the close stand side by side.
            if (quote.keeps_close && std::string_view(text).substr(from).starts_with(quote.close)) continue;
            const std::string shown = quote.shown(std::string_view(text).substr(value, close - value));
            const std::size_t to = quote.keeps_close || !shown.empty() ? close : close + quote.close.size();
            text.replace(from, to - from, shown.empty() ? shown : std::string(quote.opening) + shown);
        }
    }
    return text;
}

// Every URL's user information removed, wherever in the text the URL stands (up to a blank or a
// quote mark).
std::string without_url_logins(std::string text) {
    for (std::size_t separator = text.find("://"); separator != std::string::npos;
         separator = text.find("://", separator + 3)) {
        std::size_t scheme = separator;
        while (scheme > 0 && is_url_scheme_character(text[scheme - 1])) --scheme;
        while (scheme < separator && !std::isalpha(static_cast<unsigned char>(text[scheme]))) ++scheme;
        const std::size_t end = std::min(text.find_first_of(" \t\r\n'\"<>`", separator), text.size());
        const std::optional<UrlPieces> url = url_pieces(std::string_view(text).substr(scheme, end - scheme));
        if (url && url->user_info) text.erase(separator + 3, url->user_info->size() + 1);
    }
    return text;
}

}  // namespace

std::string mask_quoted_secrets(std::string_view text) {
    return without_url_logins(without_quoted_secrets(std::string(text)));
}

bool is_secret_check_member(std::string_view member) {
    return std::find(kSecretMembers.begin(), kSecretMembers.end(), member) != kSecretMembers.end();
}

std::optional<std::string> url_without_userinfo(std::string_view text) {
    const std::optional<UrlPieces> url = url_pieces(text);
    if (!url || !url->user_info) return std::nullopt;
    return std::string(url->scheme_part) + std::string(url->host) + std::string(url->after_host);
}

std::string shown_member_text(std::string_view member, std::string_view text) {
    return shown_without_login(member, text).value_or(std::string(text));
}

nlohmann::ordered_json masked_check_json(const CheckDefinition& definition) {
    Json json = definition_json(definition);
    if (!json.is_object()) return Json::object();
    for (auto& [member, value] : json.items()) {
        if (is_secret_check_member(member)) {
            value = nullptr;
        } else if (member == "headers" && value.is_object()) {
            for (auto& header : value) header = "";
        } else if (value.is_string()) {
            if (auto masked = shown_without_login(member, value.get<std::string>())) value = *masked;
        }
    }
    return json;
}

bool same_secret_server(const CheckDefinition& before, const CheckDefinition& after) {
    if (record_of(check_kind(before)) != record_of(check_kind(after))) return false;
    const Json before_json = definition_json(before);
    const Json after_json = definition_json(after);
    return same_secret_server(before_json, after_json, check_kind_name(after));
}

Result<CheckDefinition> keep_stored_secrets(const CheckDefinition& stored, const CheckDefinition& posted,
                                            std::vector<std::string>* dropped) {
    const Json old_json = definition_json(stored);
    Json json = definition_json(posted);
    if (!old_json.is_object() || !json.is_object()) return posted;
    const bool same_kind = check_kind(stored) == check_kind(posted);
    const bool same_record = record_of(check_kind(stored)) == record_of(check_kind(posted));
    const bool server_moved = !same_record || !same_secret_server(old_json, json, check_kind_name(posted));
    const bool new_import = carries_new_import(json);
    const bool same_server = !server_moved && !new_import;
    const bool same_pair = same_kind && check_kind(posted) == CheckKind::tunnel &&
                           trimmed_member(old_json, "protocol") == trimmed_member(json, "protocol");
    // A stored secret left behind with its server, which the operator is told of (a new link's
    // credentials replace the stored ones by themselves).
    const auto left_behind = [&](std::string_view member) {
        if (dropped && server_moved && !new_import) dropped->emplace_back(member);
    };
    for (auto& [member, value] : json.items()) {
        const auto old_value = old_json.find(member);
        if (old_value == old_json.end()) continue;
        if (is_secret_check_member(member)) {
            const bool kept =
                same_server || (same_kind && (is_own_secret(member) || (same_pair && is_pair_secret(member))));
            if (!is_blank_value(value)) continue;
            if (kept) value = *old_value;
            else if (!is_blank_value(*old_value)) left_behind(member);
        } else if (member == "headers") {
            if (keep_stored_headers(value, *old_value, same_server)) left_behind(member);
        } else if (value.is_string() && old_value->is_string()) {
            // A test URL an earlier version stored without a scheme, posted back as shown: its login stays.
            const std::optional<std::string> schemeless =
                is_url_member(member) ? schemeless_url_without_login(old_value->get<std::string>()) : std::nullopt;
            if (schemeless && same_record && value.get<std::string>() == *schemeless) value = *old_value;
            // A URL's login follows the URL's own server, whatever the monitor's.
            else if (keep_url_login(value, *old_value, same_record) && dropped) dropped->emplace_back(member);
        }
    }
    auto merged = parse_check_definition(json_compact(json));
    if (!merged) return fail("failed to keep stored secrets: " + merged.error());
    return merged;
}

}  // namespace castellavor
