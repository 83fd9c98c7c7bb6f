/*
 * Turns the text fields of a posted monitor form into a typed check definition, and completes
 * tunnel definitions with generated values as a second step. A post with a finished definition is
 * parsed whole; otherwise the ID and the shared settings are settled first, and the kind's text
 * then picks the reader that fills the record or returns the first refusal it meets. Reading marks
 * a builder tunnel as pending and filling acts on that mark, so a caller can put stored secrets
 * back between the two. The functions share no state: what one step learns reaches the next in the
 * returned MonitorForm or its definition.
 */
#include "handlers/monitor_form_reader.hpp"

#include "proxy/profile_import.hpp"
#include "proxy/simulation_endpoint.hpp"
#include "tunnels/tun_transport.hpp"
#include "tunnels/tunnel_defaults.hpp"
#include "tunnels/tunnel_hash.hpp"
#include "http/form_fields.hpp"
#include "model/check_save_rules.hpp"
#include "util/net.hpp"
#include "util/text.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>

namespace castellavor {
namespace {

// The save handler's save_refusal matches the exact text "target is required" to place the notice
// beside the field, so this label and that table have to change together.
constexpr std::string_view kTargetLabel = "target";
// Joined with ':' and the field's key, as in "monitor_port_invalid:dns_port", so that the refusal
// says which port field was wrong.
constexpr std::string_view kPortProblem = "monitor_port_invalid";

// The settings shared by the kinds, read once before the kind's reader runs and copied into its
// record by with_common.
struct CommonFields {
    std::string id;
    uint64_t interval_secs = 60;
    IpVersion ip_version = IpVersion::any;
    uint64_t timeout_ms = 3000;
};

// Like read_form_u64_or, except that digits beyond the 64-bit range read as its largest value:
// the save rules then refuse them as too large instead of the default taking their place.
uint64_t read_duration_field(const TextMap& form, std::string_view key, uint64_t default_value) {
    // Held in a named string because `digits` is a view into it and is used until the end of the
    // function.
    const std::string value_text = lookup_form_value(form, key);
    std::string_view digits = trim(value_text);
    // std::from_chars takes no leading plus sign, so one is dropped here: "+90" reads as 90.
    if (digits.starts_with('+')) digits.remove_prefix(1);
    // Checked before parsing, so "-5", "1.5" and "60s" give the default instead of a number read
    // from their first digits.
    const bool all_digits = !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!all_digits) return default_value;
    uint64_t value = 0;
    const auto parsed = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // "99999999999999999999" is past 18446744073709551615 and lands here; the errc test is needed
    // because from_chars leaves `value` at 0 on overflow, which the next line would turn into the
    // default.
    if (parsed.ec == std::errc::result_out_of_range) return std::numeric_limits<uint64_t>::max();
    // Zero counts as not given.
    return value == 0 ? default_value : value;
}

// Builds the shared settings around an ID the caller has already settled; the form's own ID fields
// are not looked at here.
CommonFields read_common_fields(const TextMap& form, std::string id) {
    CommonFields common;
    common.id = std::move(id);
    // The floor of 10 applies after the default: "5" becomes 10, while "0" first becomes 60 and
    // stays 60. The timeout below gets no such floor.
    common.interval_secs = std::max<uint64_t>(read_duration_field(form, "interval_secs", 60), 10);
    const std::string family = to_lower_ascii(trim(lookup_form_value(form, "ip_version")));
    // Text other than the two family names, a blank included, leaves IpVersion::any without a
    // refusal.
    if (family == "ipv4") common.ip_version = IpVersion::ipv4;
    if (family == "ipv6") common.ip_version = IpVersion::ipv6;
    common.timeout_ms = read_duration_field(form, "timeout_ms", 3000);
    return common;
}

// Starts from a default-constructed record, so members beyond these four keep their own initial
// values until the kind's reader sets them. A new record type needs members of these names to be
// used here.
template <class Record>
Record with_common(const CommonFields& common) {
    Record record;
    record.id = common.id;
    record.interval_secs = common.interval_secs;
    record.ip_version = common.ip_version;
    record.timeout_ms = common.timeout_ms;
    return record;
}

// A port typed out of range or not a number is refused (naming the field) rather than replaced
// by the kind's default: the monitor would probe a port the operator never chose.
Result<std::optional<uint16_t>> read_port_field(const TextMap& form, std::string_view key) {
    // No text is a success holding an empty optional, which lets a caller tell "not given" (use a
    // default) from "given but wrong" (refuse).
    const auto text = read_form_text_opt(form, key);
    if (!text) return std::optional<uint16_t>();
    std::string_view digits = *text;
    if (digits.starts_with('+')) digits.remove_prefix(1);
    // Wider than the 16-bit result, so that "70000" is parsed as it stands and refused by the
    // range test rather than by chance of its size.
    unsigned value = 0;
    const auto parsed = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // The end pointer must reach the last digit: "80x" parses as 80 but stops at the 'x', and is
    // refused.
    const bool whole = !digits.empty() && parsed.ec == std::errc() && parsed.ptr == digits.data() + digits.size();
    if (!whole || value == 0 || value > 65535) return fail(std::string(kPortProblem) + ":" + std::string(key));
    return std::optional<uint16_t>(static_cast<uint16_t>(value));
}

// The expected status codes; a piece that is no code is refused, naming the field.
Result<std::vector<uint16_t>> read_status_codes(const TextMap& form) {
    auto codes = parse_status_code_list(lookup_form_value(form, "expected_status"));
    if (!codes) return fail(std::string(kCheckProblemStatus) + ":expected_status");
    return codes;
}

// `port`, else its simple twin, else the kind's default.
Result<uint16_t> read_target_port(const TextMap& form, uint16_t default_port) {
    // A bad `port` is refused at once, even beside a good `simple_port`. With `port` blank, a
    // `simple_port` of 8080 gives 8080; with both blank the kind's default is used.
    auto port = read_port_field(form, "port");
    if (!port) return fail(port.error());
    // The first star unwraps the Result, the second the optional inside it.
    if (*port) return **port;
    auto simple = read_port_field(form, "simple_port");
    if (!simple) return fail(simple.error());
    return simple->value_or(default_port);
}

// One place for the two keys and the label, so the target kinds refuse a missing target with the
// same text.
Result<std::string> require_target(const TextMap& form) {
    return require_form_field(form, "target", "simple_target", kTargetLabel);
}

// icmp, rdp, and the target-and-port kinds: target (required) and port with its default.
template <class Record>
Result<Record> read_target_check(const TextMap& form, const CommonFields& common, std::optional<uint16_t> port) {
    auto target = require_target(form);
    if (!target) return fail(target.error());
    Record record = with_common<Record>(common);
    record.target = *target;
    // Lets a Record without a `port` member compile, by dropping the assignment for it. A record
    // that has one still keeps its own initial port when the caller passes no default.
    if constexpr (requires { record.port; })
        if (port) {
            auto value = read_target_port(form, *port);
            if (!value) return fail(value.error());
            record.port = *value;
        }
    return record;
}

// Port 53 applies when neither port field is filled. The payload and the expected text stay unset
// when blank, and a post without expect_response reads as false.
Result<CheckDefinition> read_udp(const TextMap& form, const CommonFields& common) {
    auto record = read_target_check<UdpCheck>(form, common, 53);
    if (!record) return fail(record.error());
    record->payload = read_form_text_opt(form, "udp_payload");
    record->expect_response = read_form_bool(form, "expect_response", false);
    record->response_contains = read_form_text_opt(form, "response_contains");
    return CheckDefinition{*record};
}

// The ssh and sftp kinds read the same fields with the same default port 22; the Payload wrapper
// around the record is what tells the two results apart.
template <class Payload>
Result<CheckDefinition> read_ssh(const TextMap& form, const CommonFields& common) {
    auto record = read_target_check<SshCheck>(form, common, 22);
    if (!record) return fail(record.error());
    record->expect_banner_prefix = read_form_text_opt(form, "expect_banner_prefix");
    return CheckDefinition{Payload{*record}};
}

// Shared by http and https, which differ here in the Payload type alone.
template <class Payload>
Result<CheckDefinition> read_web(const TextMap& form, const CommonFields& common) {
    auto host = require_form_field(form, "host", "simple_host", "host");
    if (!host) return fail(host.error());
    Payload web;
    // Assigns the whole WebCheck part at once, so it has to come before the fields below: done
    // later, it would reset them to their initial values.
    static_cast<WebCheck&>(web) = with_common<WebCheck>(common);
    web.host = *host;
    web.path = read_form_text_opt(form, "path").value_or("/");
    web.method = read_form_text_opt(form, "method").value_or("GET");
    web.connect_host = read_form_text_opt(form, "connect_host");
    web.host_header = read_form_text_opt(form, "host_header");
    web.tls_server_name = read_form_text_opt(form, "tls_server_name");
    auto port = read_port_field(form, "port");
    if (!port) return fail(port.error());
    // Left empty when the field is blank: unlike the target kinds, no default is written in and
    // `simple_port` is not consulted.
    web.port = *port;
    web.headers = parse_header_lines(lookup_form_value(form, "headers"));
    auto statuses = read_status_codes(form);
    if (!statuses) return fail(statuses.error());
    web.expected_status = std::move(*statuses);
    web.body_contains = read_form_text_opt(form, "body_contains");
    return CheckDefinition{web};
}

Result<CheckDefinition> read_dns(const TextMap& form, const CommonFields& common) {
    DnsCheck dns = with_common<DnsCheck>(common);
    dns.server = read_form_text_opt(form, "dns_server").value_or("1.1.1.1");
    auto port = read_port_field(form, "dns_port");
    if (!port) return fail(port.error());
    dns.port = port->value_or(53);
    // "record name" is another label whose refusal text save_refusal matches word for word.
    auto record_name = require_form_field(form, "record_name", "simple_record_name", "record name");
    if (!record_name) return fail(record_name.error());
    dns.record_name = *record_name;
    dns.record_type = parse_dns_record_type_text(lookup_form_value(form, "record_type"));
    dns.expect_answers_min = read_form_u16_or(form, "expect_answers_min", 1);
    return CheckDefinition{dns};
}

Result<CheckDefinition> read_ftp(const TextMap& form, const CommonFields& common) {
    auto record = read_target_check<FtpCheck>(form, common, 21);
    if (!record) return fail(record.error());
    record->username = read_form_text_opt(form, "username");
    // A blank password stays unset here; for an edit, keep_stored_secrets decides afterwards
    // whether the stored one comes back.
    record->password = read_form_text_opt(form, "password");
    return CheckDefinition{*record};
}

// Reads what was posted and leaves the protocol's defaults to fill_monitor_defaults. The interface
// name and the source interface are the exceptions, settled here through the environment.
Result<CheckDefinition> read_tunnel(const TextMap& form, const CommonFields& common,
                                    const MonitorFormEnvironment& environment) {
    TunnelCheck tunnel = with_common<TunnelCheck>(common);
    tunnel.protocol = parse_tunnel_protocol_text(
        read_form_either(form, "tunnel_protocol", "simple_tunnel_protocol").value_or("gre"));
    // The typed name is kept apart from tunnel.interface, which may receive a default name on the
    // next line: the check further down has to see what the operator entered. The protocol must be
    // set before this point, since the default name is asked for with it.
    const auto interface = read_form_text_opt(form, "interface");
    tunnel.interface = environment.tunnels->default_interface_name(interface, tunnel.protocol, tunnel.id);
    tunnel.outer_remote = read_form_either(form, "outer_remote", "simple_outer_remote");
    tunnel.local_outer = read_form_text_opt(form, "local_outer");
    tunnel.inner_probe = read_form_either(form, "inner_probe", "simple_inner_probe");
    // One of the three is enough. A local outer address alone is refused.
    if (!interface && !tunnel.outer_remote && !tunnel.inner_probe)
        return fail("tunnel monitor needs at least an interface, outer remote, or inner probe");
    // Needs local_outer read already, as a blank source interface is looked up from that address.
    tunnel.source_interface = default_source_interface(read_form_text_opt(form, "source_interface"),
                                                       tunnel.local_outer, environment.address_tools);
    tunnel.auto_create_interface = read_form_bool(form, "auto_create_interface", true);
    tunnel.inner_local_cidr = read_form_either(form, "inner_local_cidr", "simple_inner_local_cidr");
    tunnel.tunnel_key = read_form_text_opt(form, "tunnel_key");
    tunnel.tun_transport = read_form_text_opt(form, "tun_transport");
    // Each key is paired with the member it sets, so both ports go through the same refusal. A
    // blank field leaves its member empty.
    for (auto [key, slot] : {std::pair{"transport_port", &tunnel.transport_port}, std::pair{"listen_port", &tunnel.listen_port}}) {
        auto port = read_port_field(form, key);
        if (!port) return fail(port.error());
        *slot = *port;
    }
    tunnel.l2tp_tunnel_id = read_form_u32_opt(form, "l2tp_tunnel_id");
    tunnel.l2tp_peer_tunnel_id = read_form_u32_opt(form, "l2tp_peer_tunnel_id");
    tunnel.l2tp_session_id = read_form_u32_opt(form, "l2tp_session_id");
    tunnel.l2tp_peer_session_id = read_form_u32_opt(form, "l2tp_peer_session_id");
    tunnel.l2tp_encapsulation = read_form_text_opt(form, "l2tp_encapsulation");
    // Blank keys stay unset on purpose: generating one at this point would make the post look as
    // if it carried a new key, and the stored key could no longer be put back.
    tunnel.wireguard_private_key = read_form_text_opt(form, "wireguard_private_key");
    tunnel.wireguard_peer_public_key = read_form_text_opt(form, "wireguard_peer_public_key");
    tunnel.wireguard_preshared_key = read_form_text_opt(form, "wireguard_preshared_key");
    tunnel.wireguard_allowed_ips = read_form_text_opt(form, "wireguard_allowed_ips");
    tunnel.ssh_username = read_form_text_opt(form, "ssh_username");
    tunnel.ssh_password = read_form_text_opt(form, "ssh_password");
    tunnel.ssh_private_key = read_form_text_opt(form, "ssh_private_key");
    tunnel.expected_operstate = read_form_text_opt(form, "expected_operstate").value_or("up");
    tunnel.require_bidirectional_traffic = read_form_bool(form, "require_bidirectional_traffic", true);
    tunnel.min_rx_packets_delta = read_form_u64_or(form, "min_rx_packets_delta", 1);
    tunnel.min_tx_packets_delta = read_form_u64_or(form, "min_tx_packets_delta", 1);
    return CheckDefinition{tunnel};
}

// The types that get a local entry filled in after an import. validate_proxy_simulation does not
// call this; its default case covers whatever type its other cases do not name.
bool is_v2ray_family(ProxyType type) {
    return type == ProxyType::vmess || type == ProxyType::vless || type == ProxyType::trojan ||
           type == ProxyType::shadowsocks;
}

// Refuses a simulation that has no endpoint to work with. Run it after the import and the local
// defaults are in place, because it judges the finished check, not the typed fields.
Status validate_proxy_simulation(const V2raySimulationCheck& check) {
    // Host and port count only as a pair: a host without a port is the same as no entry.
    const bool local_entry = check.proxy_host && check.proxy_port;
    const bool remote_server = check.server_host && check.server_port;
    const bool direct = check.local_entry_type == LocalEntryType::direct;
    switch (check.proxy_type) {
    case ProxyType::socks5:
    case ProxyType::http:
    case ProxyType::https:
        if (local_entry) return ok();
        return fail("proxy simulation needs a proxy host and proxy port");
    case ProxyType::wireguard:
        if (check.wireguard_interface || check.inner_probe || remote_server) return ok();
        return fail("wireguard simulation needs a WireGuard interface, an inner probe, or an imported endpoint");
    default:
        // A direct listener needs the remote server, the other entry types need the local entry. A
        // VLESS check that is not direct and has only a server host and port falls through to the
        // next test, which explains the choice of Direct.
        if ((!direct && local_entry) || (direct && remote_server)) return ok();
        if (!direct && remote_server)
            return fail("for VMess/VLESS/Trojan/Shadowsocks, choose Direct listener only if you intentionally want a "
                        "listener reachability check instead of a real local-entry simulation");
        return fail("VMess/VLESS/Trojan-style simulation needs either a local entry host/port or a remote server "
                    "host/port");
    }
}

// The order matters: typed fields, then the import beneath them, then the local entry, then the
// test URL, and validation last, since each step looks at what the earlier ones left blank.
Result<CheckDefinition> read_proxy_simulation(const TextMap& form, const CommonFields& common) {
    V2raySimulationCheck check = with_common<V2raySimulationCheck>(common);
    check.proxy_type =
        parse_proxy_type_text(read_form_either(form, "proxy_type", "simple_proxy_type").value_or("vless"));
    const auto profile = read_form_either(form, "profile_import", "simple_profile_import");
    check.local_entry_type = parse_local_entry_type_text(lookup_form_value(form, "local_entry_type"));
    check.proxy_host = read_form_text_opt(form, "proxy_host");
    auto proxy_port = read_port_field(form, "proxy_port");
    if (!proxy_port) return fail(proxy_port.error());
    check.proxy_port = *proxy_port;
    check.test_url = read_form_text_opt(form, "test_url");
    check.username = read_form_text_opt(form, "username");
    check.password = read_form_text_opt(form, "password");
    check.server_host = read_form_text_opt(form, "server_host");
    auto server_port = read_port_field(form, "server_port");
    if (!server_port) return fail(server_port.error());
    check.server_port = *server_port;
    check.server_name = read_form_text_opt(form, "server_name");
    check.transport = read_form_text_opt(form, "transport");
    check.wireguard_interface = read_form_text_opt(form, "wireguard_interface");
    check.wireguard_peer = read_form_text_opt(form, "wireguard_peer");
    check.inner_probe = read_form_text_opt(form, "inner_probe");
    // The import merges under the fields typed by hand and keeps the pasted text.
    if (profile)
        if (auto imported = apply_profile_import(check, *profile); !imported)
            return fail(std::string(kMonitorImportUnreadable) + ":" + imported.error());

    const bool local_entry = check.local_entry_type != LocalEntryType::direct;
    if (profile && is_v2ray_family(check.proxy_type) && local_entry) {
        if (!check.proxy_host) check.proxy_host = "127.0.0.1";
        if (!check.proxy_port) {
            auto port = find_free_local_port();
            if (!port) return fail(std::string(kMonitorLocalPortFailed) + ":" + port.error());
            check.proxy_port = *port;
        }
    }
    // Comes after the block above so that a local entry just supplied gets the default URL as
    // well. A direct listener gets none.
    if (!check.test_url && check.proxy_host && check.proxy_port && local_entry)
        check.test_url = std::string(default_proxy_test_url);
    // Validated only now: an import with blank proxy fields would fail this test before the local
    // entry was filled in.
    if (auto valid = validate_proxy_simulation(check); !valid) return fail(valid.error());

    auto statuses = read_status_codes(form);
    if (!statuses) return fail(statuses.error());
    check.expected_status = std::move(*statuses);
    check.body_contains = read_form_text_opt(form, "body_contains");
    check.source_interface = read_form_text_opt(form, "source_interface");
    check.max_handshake_age_secs = read_max_handshake_age(form);
    return CheckDefinition{check};
}

// Expects `kind` trimmed and in lower case, because the comparisons are exact. A kind added here
// also needs its record reader above.
Result<CheckDefinition> read_builder_fields(const TextMap& form, std::string_view kind, const CommonFields& common,
                                            const MonitorFormEnvironment& environment) {
    if (kind == "icmp") {
        auto icmp = read_target_check<IcmpCheck>(form, common, std::nullopt);
        // The error is wrapped anew because Result<IcmpCheck> and Result<CheckDefinition> are
        // different types.
        if (!icmp) return fail(icmp.error());
        return CheckDefinition{*icmp};
    }
    if (kind == "tcp") {
        auto tcp = read_target_check<SocketCheck>(form, common, 80);
        if (!tcp) return fail(tcp.error());
        return CheckDefinition{*tcp};
    }
    if (kind == "rdp") {
        auto rdp = read_target_check<RdpCheck>(form, common, 3389);
        if (!rdp) return fail(rdp.error());
        return CheckDefinition{*rdp};
    }
    if (kind == "udp") return read_udp(form, common);
    if (kind == "ssh") return read_ssh<SshPayload>(form, common);
    if (kind == "sftp") return read_ssh<SftpPayload>(form, common);
    if (kind == "http") return read_web<HttpPayload>(form, common);
    if (kind == "https") return read_web<HttpsPayload>(form, common);
    if (kind == "dns") return read_dns(form, common);
    if (kind == "ftp") return read_ftp(form, common);
    if (kind == "tunnel") return read_tunnel(form, common, environment);
    if (kind == "v2ray" || kind == "v2ray_simulation") return read_proxy_simulation(form, common);
    return fail("unsupported monitor type: " + std::string(kind));
}

}  // namespace

std::optional<std::string> default_source_interface(const std::optional<std::string>& source_interface,
                                                    const std::optional<std::string>& local_outer,
                                                    const HostAddressTools& tools) {
    if (source_interface) return source_interface;
    // Returns before the host's addresses are listed, so a form without a local address costs no
    // lookup.
    if (!local_outer || is_blank(*local_outer)) return std::nullopt;
    const std::string_view address = trim(*local_outer);
    // Compares the address as text and takes the first match, so another spelling of the same IPv6
    // address finds nothing and the result is empty.
    for (const HostAddressEntry& entry : list_public_host_addresses(tools))
        if (entry.address == address) return entry.interface;
    return std::nullopt;
}

namespace {

// The kind, '-', the slug and '-' when there is one, and six hexadecimal digits of the text's hash:
// an ID for a text that cannot name a monitor by its slug alone.
std::string hashed_check_id(std::string_view kind, std::string_view slug, std::string_view source) {
    // Both spellings of the proxy kind start the ID alike, so the same text gives the same ID
    // under either.
    std::string id(kind == "v2ray_simulation" ? "v2ray" : kind);
    id += "-";
    if (!slug.empty()) id += std::string(slug) + "-";
    // The mask keeps the low 24 bits, which always fit six digits: a hash of 0x8100012f leaves
    // 0x12f, padded to "00012f".
    return id + hex_u32_padded(fnv1a_32(source) & 0xffffff, 6);
}

// Whether the text holds a character a slug leaves out that is more than a blank or a mark of
// punctuation (U+0080 to U+00BF, U+2000 to U+206F, U+3000, U+FEFF): a letter or digit of another
// script. The builder script tests the same ranges.
bool has_letters_beyond_ascii(std::string_view text) {
    bool found = false;
    for_each_code_point(text, [&](char32_t c, std::string_view) {
        // Everything below U+00C0 passes, ASCII letters and digits included. An en dash (U+2013)
        // passes too, while U+00E9, an accented e, counts as a letter beyond ASCII.
        const bool blank_or_punctuation = c < 0xC0 || (c >= 0x2000 && c <= 0x206F) || c == 0x3000 || c == 0xFEFF;
        found = found || !blank_or_punctuation;
    });
    return found;
}

}  // namespace

// Accepts whatever slug the text leaves, even digits alone: an operator who types "1" as the ID
// gets "1", where the same text as a label would get a hashed ID.
std::string check_id_from_text(std::string_view text, std::string_view kind) {
    std::string slug = slugify(text, "");
    const std::string_view source = trim(text);
    if (!slug.empty() || source.empty()) return slug;
    return hashed_check_id(kind, "", source);
}

std::string check_id_from_label(std::string_view label, std::string_view kind) {
    const std::string slug = slugify(label, "");
    const std::string_view source = trim(label);
    if (source.empty()) return slug;
    // Testing a to z is enough because a slug is already in lower case.
    const bool has_latin_letter = std::ranges::any_of(slug, [](char c) { return c >= 'a' && c <= 'z'; });
    // "Web 1" gives "web-1". "2024" has no letter and goes on to the hash, giving "tcp-2024-" and
    // six digits for kind tcp.
    if (has_latin_letter && !has_letters_beyond_ascii(source)) return slug;
    return hashed_check_id(kind, slug, source);
}

// Does not touch the database and fills no tunnel keys, so it can also read the values an edit
// page was drawn with, as the save handler does for comparison.
Result<MonitorForm> read_monitor_form_fields(const TextMap& form, const MonitorFormEnvironment& environment) {
    MonitorForm monitor;
    monitor.label = std::string(trim(lookup_form_value(form, "label")));
    if (monitor.label.empty()) return fail("missing_check_fields");

    // A finished definition wins over the builder fields: kind, ID and settings come from the
    // JSON, and tunnel_defaults_pending stays false, so the protocol's defaults are not filled in
    // for it.
    const std::string check_json(trim(lookup_form_value(form, "check_json")));
    if (!check_json.empty()) {
        auto definition = parse_check_definition(check_json);
        if (!definition) return fail("invalid check json: " + definition.error());
        monitor.definition = std::move(*definition);
        return monitor;
    }

    const std::string kind = to_lower_ascii(trim(lookup_form_value(form, "kind")));
    if (kind.empty()) return fail("monitor type is required");
    // An edit that leaves the ID as stored keeps it as stored, even when it is no slug.
    const std::string typed_id(trim(lookup_form_value(form, "check_id")));
    // Without this, a stored ID such as "My_Host" would be slugged to a different one on each
    // edit, and the save handler would take that for a rename.
    const bool id_unchanged = !typed_id.empty() && typed_id == trim(lookup_form_value(form, "original_check_id"));
    std::string id = id_unchanged        ? typed_id
                     : typed_id.empty() ? check_id_from_label(monitor.label, kind)
                                        : check_id_from_text(typed_id, kind);
    auto definition = read_builder_fields(form, kind, read_common_fields(form, std::move(id)), environment);
    if (!definition) return fail(definition.error());
    monitor.definition = std::move(*definition);
    // Set from the definition's own kind; the JSON path above has returned before this.
    monitor.tunnel_defaults_pending = check_kind(monitor.definition) == CheckKind::tunnel;
    if (kind == "http" || kind == "https") monitor.blank_header_names = blank_header_names(lookup_form_value(form, "headers"));
    return monitor;
}

// Call it after stored secrets are back in the definition, since a key that is still blank may be
// generated here. Definitions other than tunnels pass through unchanged.
Status fill_monitor_defaults(MonitorForm& monitor, const MonitorFormEnvironment& environment) {
    auto* tunnel = std::get_if<TunnelCheck>(&monitor.definition.payload);
    if (!tunnel) return ok();
    // Taken before the two steps below, as either may put a key in; asked later, it could not tell
    // a generated key from a posted or restored one.
    const bool had_key = has_tunnel_key(*tunnel);
    if (monitor.tunnel_defaults_pending) {
        if (auto filled = environment.tunnels->fill_defaults(*tunnel); !filled)
            return fail(std::string(kMonitorDefaultsFailed) + ":" + filled.error());
        // Cleared only after success, so a failed fill stays pending and a second call does not
        // fill again.
        monitor.tunnel_defaults_pending = false;
    }
    if (auto generated = ensure_tun_tunnel_key(*tunnel); !generated)
        return fail(std::string(kMonitorDefaultsFailed) + ":" + generated.error());
    // True when there was no key before, there is one now, and the transport is one whose lanes
    // prove it. A key restored from storage makes had_key true, so an ordinary edit raises no
    // notice.
    monitor.generated_lane_key = !had_key && has_tunnel_key(*tunnel) && lanes_prove_key(tun_transport_name(*tunnel));
    return ok();
}

// Runs both steps with nothing in between, which suits a definition that has no stored secrets to
// restore. The save handler calls the two separately for that reason.
Result<MonitorForm> read_monitor_form(const TextMap& form, const MonitorFormEnvironment& environment) {
    auto monitor = read_monitor_form_fields(form, environment);
    if (!monitor) return monitor;
    if (auto filled = fill_monitor_defaults(*monitor, environment); !filled) return fail(filled.error());
    return monitor;
}

}  // namespace castellavor
