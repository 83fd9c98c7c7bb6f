/*
 * Reads a pasted profile into an ImportedProfile and merges that into a monitor check.
 * apply_profile_import hands the text to import_profile_text, which picks a reader by the scheme
 * or by WireGuard markers. The link readers split the text with the helpers of link_text.hpp, put
 * the endpoint into the server or the proxy fields, and collect further details as notes; the
 * WireGuard reader goes line by line. The joined notes end up in the check's transport field. The
 * check is changed only after the whole text was read successfully.
 */
#include "proxy/profile_import.hpp"

#include "proxy/link_text.hpp"
#include "util/text.hpp"

#include <nlohmann/json.hpp>

namespace castellavor {
namespace {

// Gives the link's name in clear, "#My%20node" becoming "My node". An empty fragment yields an
// empty text, which push_import_note then drops.
std::optional<std::string> tag_of(const LinkParts& parts) {
    if (!parts.fragment) return std::nullopt;
    return percent_decode(*parts.fragment);
}

// For links whose endpoint is the remote server; import_proxy_uri fills proxy_host and proxy_port
// instead.
void set_server(ImportedProfile& profile, const HostPort& endpoint) {
    profile.server_host = endpoint.host;
    profile.server_port = endpoint.port;
}

bool has_text(const std::optional<std::string>& value) { return value && !is_blank(*value); }

// A WireGuard configuration line's key (lower-cased) and value, both trimmed; nothing for a
// line without "=".
std::optional<std::pair<std::string, std::string>> wireguard_key_value(std::string_view line) {
    // Splitting at the first "=" keeps the padding of a base64 key in the value: "PublicKey =
    // abc=" gives "publickey" and "abc=".
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) return std::nullopt;
    return std::pair{to_lower_ascii(trim(line.substr(0, equals))), std::string(trim(line.substr(equals + 1)))};
}

// Lines split at line feeds, a carriage return before one dropped.
std::vector<std::string_view> config_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (true) {
        const std::size_t feed = text.find('\n');
        // With no line feed left, feed is npos and substr takes the whole rest. Text ending in a
        // line feed therefore yields a last, empty line.
        std::string_view line = text.substr(0, feed);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        // Has to come before the prefix is removed: npos + 1 wraps to 0, so nothing would be
        // removed and the loop would not end.
        if (feed == std::string_view::npos) break;
        text.remove_prefix(feed + 1);
    }
    return lines;
}

}  // namespace

// Dropping absent and blank values here lets the readers pass optional members on without testing
// them first.
void push_import_note(std::vector<std::string>& notes, std::string_view key, const std::optional<std::string>& value) {
    if (auto text = trimmed_nonblank(value)) notes.push_back(std::string(key) + "=" + *text);
}

// An empty list gives nullopt rather than an empty text, so a profile without details has no
// notes. {"type=ws", "tag=a"} becomes "type=ws; tag=a".
std::optional<std::string> join_import_notes(const std::vector<std::string>& notes) {
    if (notes.empty()) return std::nullopt;
    std::string joined;
    for (const auto& note : notes) joined += (joined.empty() ? "" : "; ") + note;
    return joined;
}

Result<ImportedProfile> import_profile_text(std::string_view text) {
    const std::string_view trimmed = trim(text);
    if (trimmed.empty()) return fail("imported profile text is empty");
    // The plain prefixes are tested before the WireGuard markers, so a link whose tag happens to
    // contain "[Peer]" is still read as a link.
    if (trimmed.starts_with("vmess://")) return import_vmess_link(trimmed);
    if (trimmed.starts_with("vless://")) return import_uri_profile(trimmed, ProxyType::vless);
    if (trimmed.starts_with("trojan://")) return import_uri_profile(trimmed, ProxyType::trojan);
    if (trimmed.starts_with("ss://")) return import_shadowsocks_link(trimmed);
    if (trimmed.starts_with("socks5://") || trimmed.starts_with("socks://"))
        return import_proxy_uri(trimmed, ProxyType::socks5, LocalEntryType::socks5);
    if (trimmed.starts_with("http://")) return import_proxy_uri(trimmed, ProxyType::http, LocalEntryType::http);
    if (trimmed.starts_with("https://")) return import_proxy_uri(trimmed, ProxyType::https, LocalEntryType::https);
    // This comes before the search for "://", so a configuration that mentions a URL in a comment
    // is not taken for a link. The section names are matched in this exact case; a file with
    // "[interface]" and "[peer]" is still recognised through its PrivateKey and Endpoint lines.
    if (trimmed.find("[Interface]") != std::string_view::npos || trimmed.find("[Peer]") != std::string_view::npos ||
        (trimmed.find("PrivateKey =") != std::string_view::npos && trimmed.find("Endpoint =") != std::string_view::npos))
        return import_wireguard_config(trimmed);
    const std::size_t separator = trimmed.find("://");
    if (separator == std::string_view::npos)
        return fail("unsupported import format; paste a vmess/vless/trojan/ss link or a WireGuard config");
    const std::string scheme = to_lower_ascii(trim(trimmed.substr(0, separator)));
    if (scheme.empty()) return fail("import uri must contain a scheme");
    if (scheme == "ss") return import_shadowsocks_link(trimmed);
    if (scheme == "vmess") return import_vmess_link(trimmed);
    if (scheme == "vless") return import_uri_profile(trimmed, ProxyType::vless);
    if (scheme == "trojan") return import_uri_profile(trimmed, ProxyType::trojan);
    if (scheme == "socks" || scheme == "socks5") return import_proxy_uri(trimmed, ProxyType::socks5, LocalEntryType::socks5);
    if (scheme == "http") return import_proxy_uri(trimmed, ProxyType::http, LocalEntryType::http);
    if (scheme == "https") return import_proxy_uri(trimmed, ProxyType::https, LocalEntryType::https);
    // A scheme with no reader of its own is still imported as long as a host and port can be read
    // from it.
    return import_other_uri(trimmed);
}

Result<ImportedProfile> import_vmess_link(std::string_view text) {
    const std::string_view trimmed = trim(text);
    if (trimmed.size() <= 7 || !trimmed.starts_with("vmess://")) return fail("vmess import must start with vmess://");
    auto payload = read_vmess_payload(trimmed.substr(8));
    if (!payload) return fail(payload.error());
    const nlohmann::json& json = *payload;
    ImportedProfile profile;
    profile.proxy_type = ProxyType::vmess;
    // "host" is the last resort for the address and, below, also for the server name, so a payload
    // with neither "add" nor "address" can fill both fields from it.
    profile.server_host = json_text_member(json, {"add", "address", "host"});
    if (!profile.server_host) return fail("vmess import did not contain an address");
    auto port = read_vmess_port(json);
    if (!port) return fail(port.error());
    profile.server_port = *port;
    profile.server_name = json_text_member(json, {"sni", "host"});
    std::vector<std::string> notes;
    push_import_note(notes, "network", json_text_member(json, {"net"}));
    // The "security" note comes from the member "tls", while the payload's "scy" is noted as
    // "cipher".
    push_import_note(notes, "security", json_text_member(json, {"tls"}));
    push_import_note(notes, "header", json_text_member(json, {"type"}));
    push_import_note(notes, "cipher", json_text_member(json, {"scy"}));
    push_import_note(notes, "path", json_text_member(json, {"path"}));
    push_import_note(notes, "tag", json_text_member(json, {"ps"}));
    profile.notes = join_import_notes(notes);
    return profile;
}

Result<ImportedProfile> import_uri_profile(std::string_view text, ProxyType kind) {
    const std::size_t separator = text.find("://");
    if (separator == std::string_view::npos) return fail("import uri must contain a scheme");
    const LinkParts parts = split_link(text.substr(separator + 3));
    // The user part must be there but is not copied into the profile, so username and password
    // stay unset for these links. The error names the scheme as it was pasted.
    if (!parts.user) return fail(std::string(text.substr(0, separator)) + " import must contain user@host:port");
    auto endpoint = parse_share_host_port(parts.host_port);
    if (!endpoint) return fail(endpoint.error());
    const TextMap query = parse_query_string(parts.query);
    ImportedProfile profile;
    profile.proxy_type = kind;
    set_server(profile, *endpoint);
    // The first non-blank key wins: "sni=&host=cdn" gives "cdn".
    profile.server_name = first_nonblank_member(query, {"sni", "host", "servername", "peer"});
    std::vector<std::string> notes;
    push_import_note(notes, "type", query_member(query, "type"));
    push_import_note(notes, "security", query_member(query, "security"));
    push_import_note(notes, "flow", query_member(query, "flow"));
    push_import_note(notes, "service", query_member(query, "serviceName"));
    push_import_note(notes, "path", query_member(query, "path"));
    push_import_note(notes, "mode", query_member(query, "mode"));
    push_import_note(notes, "tag", tag_of(parts));
    profile.notes = join_import_notes(notes);
    return profile;
}

Result<ImportedProfile> import_shadowsocks_link(std::string_view text) {
    const std::string_view trimmed = trim(text);
    if (!trimmed.starts_with("ss://")) return fail("shadowsocks import must start with ss://");
    auto link = read_shadowsocks_link(trimmed.substr(5));
    if (!link) return fail(link.error());
    ImportedProfile profile;
    profile.proxy_type = ProxyType::shadowsocks;
    set_server(profile, link->endpoint);
    std::vector<std::string> notes;
    // Of the credentials only the method is carried over; the password is parsed but goes neither
    // into the notes nor into profile.password.
    push_import_note(notes, "method", link->method);
    push_import_note(notes, "plugin", query_member(parse_query_string(link->parts.query), "plugin"));
    push_import_note(notes, "tag", tag_of(link->parts));
    profile.notes = join_import_notes(notes);
    return profile;
}

// The endpoint is the proxy itself, so it goes to proxy_host and proxy_port and the server fields
// stay unset. This is also the reader that sets local_entry_type, which apply_profile_import
// otherwise leaves as the form gave it.
Result<ImportedProfile> import_proxy_uri(std::string_view text, ProxyType kind, LocalEntryType entry) {
    const std::size_t separator = text.find("://");
    if (separator == std::string_view::npos) return fail("proxy import must contain a scheme");
    const LinkParts parts = split_link(text.substr(separator + 3));
    auto endpoint = parse_share_host_port(parts.host_port);
    if (!endpoint) return fail(endpoint.error());
    ImportedProfile profile;
    profile.proxy_type = kind;
    profile.local_entry_type = entry;
    profile.proxy_host = endpoint->host;
    profile.proxy_port = endpoint->port;
    if (parts.user && !parts.user->empty()) {
        // The colon is looked for before decoding, so an encoded one stays in the name: "a%3Ab:pw"
        // gives user "a:b" and password "pw". "name@" leaves the password absent, while "name:@"
        // makes it present but empty.
        const std::size_t colon = parts.user->find(':');
        profile.username = percent_decode(parts.user->substr(0, colon));
        if (colon != std::string_view::npos) profile.password = percent_decode(parts.user->substr(colon + 1));
    }
    std::vector<std::string> notes;
    // "socks" and "socks5" map to the same proxy type, so the note is where the pasted spelling
    // remains visible.
    push_import_note(notes, "scheme", std::string(text.substr(0, separator)));
    profile.notes = join_import_notes(notes);
    return profile;
}

Result<ImportedProfile> import_wireguard_config(std::string_view text) {
    // The current section decides which keys count: Address, DNS and MTU under [Interface],
    // Endpoint, PublicKey and AllowedIPs under [Peer]. A repeated key keeps its last value.
    enum class Section { none, interface, peer, other } section = Section::none;
    std::optional<std::string> address, dns, mtu, endpoint, public_key, allowed_ips;
    for (const std::string_view raw : config_lines(text)) {
        const std::string_view line = trim(raw);
        if (line.empty() || line.starts_with('#') || line.starts_with(';')) continue;
        const std::string lowered = to_lower_ascii(line);
        if (lowered == "[interface]" || lowered == "[peer]") {
            section = lowered == "[peer]" ? Section::peer : Section::interface;
            continue;
        }
        auto pair = wireguard_key_value(line);
        // Lines without "=" and settings ahead of the first section header are passed over, not
        // reported as errors.
        if (!pair || section == Section::none) continue;
        const auto& [key, value] = *pair;
        if (section == Section::interface) {
            if (key == "address") {
                // Only the first entry of a list is kept: "a/32, b/128" gives "a/32". When that
                // entry is blank the address becomes absent.
                const std::string_view first = trim(std::string_view(value).substr(0, value.find(',')));
                address = first.empty() ? std::nullopt : std::optional<std::string>(first);
            } else if (key == "dns") {
                dns = value;
            } else if (key == "mtu") {
                mtu = value;
            }
        } else if (key == "endpoint") {
            endpoint = value;
        } else if (key == "publickey") {
            public_key = value;
        } else if (key == "allowedips") {
            allowed_ips = value;
        }
    }
    // Endpoint is the one required setting; the peer key and the other values may be missing. An
    // Endpoint line with nothing after "=" passes this test and fails in parse_share_host_port
    // below.
    if (!endpoint) return fail("wireguard config did not contain an Endpoint");
    auto host_port = parse_share_host_port(*endpoint);
    if (!host_port) return fail(host_port.error());
    ImportedProfile profile;
    profile.proxy_type = ProxyType::wireguard;
    set_server(profile, *host_port);
    profile.wireguard_peer = public_key;
    // This first entry means the notes are not empty for a WireGuard profile, so an import fills a
    // transport field that was absent or empty. An example is "transport=udp; address=a/32;
    // mtu=1420".
    std::vector<std::string> notes{"transport=udp"};
    push_import_note(notes, "address", address);
    push_import_note(notes, "dns", dns);
    push_import_note(notes, "mtu", mtu);
    push_import_note(notes, "allowed", allowed_ips);
    profile.notes = join_import_notes(notes);
    return profile;
}

Result<ImportedProfile> import_other_uri(std::string_view text) {
    const std::size_t separator = text.find("://");
    if (separator == std::string_view::npos) return fail("import uri must contain a scheme");
    const std::string scheme = to_lower_ascii(trim(text.substr(0, separator)));
    const LinkParts parts = split_link(text.substr(separator + 3));
    // A user part is optional here, unlike in import_uri_profile, and is ignored when present.
    auto endpoint = parse_share_host_port(parts.host_port);
    if (!endpoint) return fail(endpoint.error());
    const TextMap query = parse_query_string(parts.query);
    ImportedProfile profile;
    profile.proxy_type = ProxyType::other_v2ray;
    set_server(profile, *endpoint);
    std::vector<std::string> notes;
    // The proxy type is other_v2ray whatever the scheme was, so this note is what tells such
    // profiles apart.
    push_import_note(notes, "scheme", scheme);
    push_import_note(notes, "type", query_member(query, "type"));
    push_import_note(notes, "security", query_member(query, "security"));
    push_import_note(notes, "path", query_member(query, "path"));
    push_import_note(notes, "tag", tag_of(parts));
    profile.notes = join_import_notes(notes);
    profile.server_name = first_nonblank_member(query, {"sni", "host", "peer"});
    return profile;
}

std::string strip_wireguard_secrets(std::string_view text) {
    std::string kept;
    while (!text.empty()) {
        const std::size_t feed = text.find('\n');
        // The line keeps its line feed, so the lines that remain are copied byte for byte,
        // carriage returns included. "MTU = 1420\r\nPrivateKey = x\r\n" comes back as "MTU =
        // 1420\r\n".
        const std::string_view line = text.substr(0, feed == std::string_view::npos ? text.size() : feed + 1);
        // The line is taken off before the test below can skip it; otherwise a skipped line would
        // be read again without end. It holds at least its line feed, so the text shrinks on each
        // pass.
        text.remove_prefix(line.size());
        const auto pair = wireguard_key_value(trim(line));
        // The key is lower-cased by the same helper the reader uses, so the spelling of its case
        // does not matter, and the section a line stands in is not looked at.
        if (pair && (pair->first == "privatekey" || pair->first == "presharedkey")) continue;
        kept.append(line);
    }
    return kept;
}

Status apply_profile_import(V2raySimulationCheck& check, std::string_view pasted_text) {
    auto imported = import_profile_text(pasted_text);
    // Returning before the first assignment is what keeps the check unchanged on error; the steps
    // below cannot fail.
    if (!imported) return fail(imported.error());
    const auto merge_text = [](std::optional<std::string>& field, const std::optional<std::string>& value) {
        // A field without text takes the imported value even when that is absent, so a field
        // holding only blanks turns into an absent one.
        if (!has_text(field)) field = value;
    };
    merge_text(check.proxy_host, imported->proxy_host);
    merge_text(check.username, imported->username);
    merge_text(check.password, imported->password);
    merge_text(check.server_host, imported->server_host);
    merge_text(check.server_name, imported->server_name);
    merge_text(check.wireguard_peer, imported->wireguard_peer);
    if (!check.proxy_port) check.proxy_port = imported->proxy_port;
    if (!check.server_port) check.server_port = imported->server_port;
    // Tested for emptiness and not for blanks, unlike the fields above: a transport of spaces is
    // kept.
    if (!check.transport || check.transport->empty()) check.transport = imported->notes;
    // The type is not merged but replaced, because the imported fields were read according to it.
    check.proxy_type = imported->proxy_type;
    if (imported->local_entry_type) check.local_entry_type = *imported->local_entry_type;
    // The choice follows the imported type, not the one from the form. Text of the other types is
    // kept exactly as pasted, including the blanks around it that the reader trimmed.
    check.profile_import = imported->proxy_type == ProxyType::wireguard ? strip_wireguard_secrets(pasted_text)
                                                                       : std::string(pasted_text);
    return ok();
}

}  // namespace castellavor
