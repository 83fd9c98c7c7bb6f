/*
 * Judges a monitor definition field by field and collects a problem code with the JSON member name
 * for each value it refuses. Text checks run over the serialized definition, then the ID, interval
 * and time-out are tested, then std::visit sends the payload to the apply_rules overload of its
 * kind. All of these append to one Rules collector, and the order of appending matters because
 * callers report the first entry. The kind's rules can also be run alone on a stored definition,
 * where the first matching problem becomes a sentence for the operator. The host, URL and GRE key
 * tests are plain predicates, callable without a definition.
 */
#include "model/check_save_rules.hpp"

#include "model/check_secrets.hpp"
#include "util/international_names.hpp"
#include "util/json_text.hpp"
#include "util/net.hpp"
#include "util/text.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <charconv>

namespace castellavor {
namespace {

// Texts that hold several lines by nature.
constexpr std::array<std::string_view, 2> kBlockMembers{"profile_import", "ssh_private_key"};

// Members listed here may hold line breaks and tabs and get the 64 KiB limit; other top-level
// texts must be a single line within kMaxLineTextBytes.
bool is_block_member(std::string_view name) {
    return std::find(kBlockMembers.begin(), kBlockMembers.end(), name) != kBlockMembers.end();
}

bool has_control_character(std::string_view text, bool lines_allowed) {
    return std::any_of(text.begin(), text.end(), [&](char c) {
        // Without the cast, bytes of UTF-8 letters (0x80 and up) would be negative where char is
        // signed and would count as below 0x20.
        const auto byte = static_cast<unsigned char>(c);
        if (lines_allowed && (c == '\n' || c == '\r' || c == '\t')) return false;
        return byte < 0x20 || byte == 0x7f;
    });
}

std::optional<CheckSaveProblem> text_problem(std::string_view name, std::string_view text, bool block,
                                             std::size_t limit = kMaxLineTextBytes) {
    // Control characters are looked for before the length, so a text with both faults is reported
    // as kCheckProblemControl.
    if (has_control_character(text, block)) return CheckSaveProblem{kCheckProblemControl, std::string(name)};
    // For a block text the limit argument is ignored: kMaxBlockTextBytes applies whatever the
    // caller passes.
    if (text.size() > (block ? kMaxBlockTextBytes : limit)) return CheckSaveProblem{kCheckProblemTooLong, std::string(name)};
    return std::nullopt;
}

// Every text of the definition, header names and values included, in member order: the first
// problem of each member.
void add_text_problems(const CheckDefinition& definition, std::vector<CheckSaveProblem>& problems) {
    // Going through the JSON form covers the text members of every kind without naming them, and
    // gives the member names that the problems carry. The last argument turns parse exceptions
    // off: a failed parse gives a discarded value, which the object test below turns into no text
    // problems.
    const auto members = nlohmann::ordered_json::parse(serialize_check_definition(definition), nullptr, false);
    if (!members.is_object()) return;
    for (const auto& [name, value] : members.items()) {
        std::optional<CheckSaveProblem> found;
        if (value.is_string()) {
            found = text_problem(name, value.get_ref<const std::string&>(), is_block_member(name));
        } else if (value.is_object()) {
            // The inner keys are limited like a single-line setting (2048 bytes), their values by
            // kMaxHeaderValueBytes (16384). The problem carries the outer member's name, not the
            // inner key, and the search stops at the first one found.
            for (const auto& [key, inner] : value.items()) {
                if (!found) found = text_problem(name, key, false);
                if (!found && inner.is_string())
                    found = text_problem(name, inner.get_ref<const std::string&>(), false, kMaxHeaderValueBytes);
            }
        }
        if (found) problems.push_back(std::move(*found));
    }
}

bool is_host_label(std::string_view label) {
    // A label has 1 to 63 bytes and neither starts nor ends with '-'. The empty case has to come
    // first, since front() and back() need at least one character.
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    return std::all_of(label.begin(), label.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
}

// Collects the problems in the order the rules are called. A rule appends and goes on, so one
// field can appear more than once.
struct Rules {
    std::vector<CheckSaveProblem> found;

    // The code is kept as a view and must therefore point to text that outlives the result, as the
    // kCheckProblem constants do; the field name is copied.
    void problem(std::string_view what, std::string_view field) { found.push_back(CheckSaveProblem{what, std::string(field)}); }
    void port(std::string_view field, uint16_t value) {
        if (value == 0) problem(kCheckProblemPort, field);
    }
    // An absent port passes, while a present 0 is refused like a mandatory one.
    void port(std::string_view field, const std::optional<uint16_t>& value) {
        if (value) port(field, *value);
    }
    // `read_by_ip`: the value goes to ip as well, whose parser reads a short form ("10.1") as
    // another address (10.1.0.0) than inet_aton does (10.0.0.1).
    void host(std::string_view field, std::string_view value, bool read_by_ip = false) {
        // A value that reads as a number never reaches the host name test, so its problem says how
        // it would be misread instead of calling it no host.
        if (!host_reads_as_number(value)) {
            if (!is_host_or_address(value)) problem(kCheckProblemHost, field);
        } else if (read_by_ip && !number_host_misread(value) && std::ranges::count(value, '.') < 3) {
            // For "10.1" there is one dot, fewer than the three of a full dotted address, so a
            // field read by ip gets the short-form code. Without read_by_ip the same value gets
            // the general number code below.
            problem(kCheckProblemHostShortNumber, field);
        } else {
            problem(kCheckProblemHostNumber, field);
        }
    }
    void optional_host(std::string_view field, const std::optional<std::string>& value, bool read_by_ip = false) {
        // Null and blank both count as not set. The value is trimmed before it is judged, so
        // blanks around it cause no refusal.
        if (value && !is_blank(*value)) host(field, trim(*value), read_by_ip);
    }
    void interface(std::string_view field, const std::optional<std::string>& value) {
        if (value && !is_blank(*value) && !is_interface_name(trim(*value))) problem(kCheckProblemInterface, field);
    }
    // Codes the probes compare curl's answer with; none means every status from 200 to 399.
    void statuses(std::string_view field, const std::vector<uint16_t>& codes) {
        // An empty list passes, and several bad codes still give a single problem.
        if (std::any_of(codes.begin(), codes.end(), [](uint16_t code) { return code < 100 || code > 599; }))
            problem(kCheckProblemStatus, field);
    }
    // Comma-separated addresses or networks, each as `ip` and the firewall tool read it.
    void networks(std::string_view field, const std::optional<std::string>& value) {
        if (!value || is_blank(*value)) return;
        std::string_view rest = *value;
        while (true) {
            const std::size_t comma = rest.find(',');
            // With no comma left, substr takes all that remains, so the last entry is judged
            // before the loop ends. A trailing comma leaves an empty last entry that goes through
            // the same test. The first bad entry ends the search, giving one problem per field.
            if (!address_or_network_family(trim(rest.substr(0, comma)))) return problem(kCheckProblemNetwork, field);
            if (comma == std::string_view::npos) return;
            rest.remove_prefix(comma + 1);
        }
    }
};

// An IPv6 address with its zone, the interface a link-local address is reached through.
bool is_scoped_ipv6_literal(std::string_view text) {
    // The zone has to pass the same interface name test as an interface field.
    const std::optional<ZonedIpv6> zoned = split_zoned_ipv6(text);
    return zoned && is_interface_name(zoned->zone);
}

bool is_ipv6_host(std::string_view text) {
    return ip_literal_family(text) == IpFamily::v6 || is_scoped_ipv6_literal(text);
}

// A web host typed as a URL ("http://h:8080/x") or with a port: its parts belong in their own fields.
bool looks_like_url(std::string_view host) {
    if (host.find("://") != std::string_view::npos || host.find('/') != std::string_view::npos) return true;
    // A colon alone does not make a URL, as IPv6 addresses contain colons too: "h:8080" is caught
    // here, while "::1" and "[::1]" are not.
    return host.find(':') != std::string_view::npos && !is_ipv6_host(without_url_brackets(host));
}

// ssh -w takes a tun unit number: "tun" and a decimal of at most 65535.
bool is_ssh_tun_name(std::string_view name) {
    // Eight characters are "tun" and five digits, the length of 65535. Longer names are dropped
    // before any parsing.
    if (!name.starts_with("tun") || name.size() == 3 || name.size() > 8) return false;
    unsigned unit = 0;
    const auto* end = name.data() + name.size();
    const auto parsed = std::from_chars(name.data() + 3, end, unit);
    // The whole rest must be digits: "tun5x" stops at the x, so ptr is not end. "tun65536" has an
    // allowed length and is refused by the last comparison.
    return parsed.ec == std::errc() && parsed.ptr == end && unit <= 65535;
}

void apply_rules(Rules& rules, const IcmpCheck& check) { rules.host("target", check.target); }

// Serves the kinds that have both a port and a target and no overload of their own; a non-template
// overload wins over this one. A new payload kind that fits neither stops the std::visit in
// check_value_problems from compiling.
template <class Check>
    requires requires(Check check) { check.port; check.target; }
void apply_rules(Rules& rules, const Check& check) {
    rules.host("target", check.target);
    rules.port("port", check.port);
}

void apply_rules(Rules& rules, const WebCheck& check) {
    const std::string_view host = trim(check.host);
    // Added before the host rule, so that the advice about URL parts comes first. The host rule
    // still runs and can add a second problem for the same field.
    if (looks_like_url(host)) rules.problem(kCheckProblemHostWithUrl, "host");
    rules.host("host", without_url_brackets(host));
    // Not passed to optional_host because that does not take off the brackets an IPv6 address may
    // be typed in.
    if (check.connect_host && !is_blank(*check.connect_host))
        rules.host("connect_host", without_url_brackets(trim(*check.connect_host)));
    rules.optional_host("tls_server_name", check.tls_server_name);
    rules.port("port", check.port);
    rules.statuses("expected_status", check.expected_status);
}

void apply_rules(Rules& rules, const DnsCheck& check) {
    rules.host("server", check.server);
    rules.port("port", check.port);
    // The record name is not held to the host name rules: here only a blank name or a space
    // anywhere in it is refused. It is not trimmed, so a leading space is refused too.
    if (is_blank(check.record_name) || check.record_name.find(' ') != std::string::npos)
        rules.problem(kCheckProblemHost, "record_name");
}

void apply_rules(Rules& rules, const TunnelCheck& check) {
    rules.interface("interface", check.interface);
    const bool over_ssh = check.protocol == TunnelProtocol::ssh || check.protocol == TunnelProtocol::reverse_ssh;
    // Both SSH protocols narrow the interface further, to a tun unit: "wg0" or "tun70000" is
    // refused here. A name that fails the general rule as well is listed twice.
    if (over_ssh && check.interface && !is_blank(*check.interface) && !is_ssh_tun_name(trim(*check.interface)))
        rules.problem(kCheckProblemInterface, "interface");
    rules.optional_host("outer_remote", check.outer_remote, true);
    // Only an address literal will do here, so a host name that outer_remote would accept is
    // refused.
    if (check.local_outer && !is_blank(*check.local_outer) && !ip_literal_family(trim(*check.local_outer)))
        rules.problem(kCheckProblemHost, "local_outer");
    rules.optional_host("inner_probe", check.inner_probe, true);
    rules.interface("source_interface", check.source_interface);
    rules.networks("inner_local_cidr", check.inner_local_cidr);
    // The allowed networks and the key are judged only under the protocol named in each condition,
    // so a value left over from another protocol does not block saving.
    if (check.protocol == TunnelProtocol::wireguard) rules.networks("wireguard_allowed_ips", check.wireguard_allowed_ips);
    if (check.protocol == TunnelProtocol::gre && check.tunnel_key && !is_blank(*check.tunnel_key) &&
        !is_gre_tunnel_key(trim(*check.tunnel_key)))
        rules.problem(kCheckProblemTunnelKey, "tunnel_key");
    rules.port("transport_port", check.transport_port);
    rules.port("listen_port", check.listen_port);
}

// The host of a URL written with "scheme://", its login and port aside; empty without one.
std::string_view written_url_host(std::string_view url) {
    const std::size_t scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) return {};
    std::string_view authority = url.substr(scheme_end + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    return authority.substr(0, authority.find(':'));
}

void apply_rules(Rules& rules, const V2raySimulationCheck& check) {
    rules.optional_host("proxy_host", check.proxy_host);
    rules.port("proxy_port", check.proxy_port);
    rules.optional_host("server_host", check.server_host);
    rules.port("server_port", check.server_port);
    rules.interface("wireguard_interface", check.wireguard_interface);
    rules.interface("source_interface", check.source_interface);
    // Judged without read_by_ip, unlike the tunnel's inner_probe, so a short form such as "10.1"
    // gets the general number code here.
    rules.optional_host("inner_probe", check.inner_probe);
    rules.statuses("expected_status", check.expected_status);
    if (check.test_url && !is_blank(*check.test_url) && !is_http_url(trim(*check.test_url))) {
        const bool number_host = host_reads_as_number(written_url_host(trim(*check.test_url)));
        rules.problem(number_host ? kCheckProblemUrlHostNumber : kCheckProblemUrl, "test_url");
    }
}

// What the program reading a refused stored value would do with it, by problem.
std::string_view stored_value_reason(std::string_view problem) {
    // Holds a reason for each code the apply_rules overloads can add. A new code in those rules
    // needs an entry here and a larger array size.
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 11> kReasons{{
        {kCheckProblemHostNumber,
         "it reads as a number, which ping, curl and the resolver take for another address (a leading 0 is octal: 010 "
         "is 8)"},
        {kCheckProblemHostShortNumber,
         "it is a short form of an IPv4 address, which ip reads otherwise than ping (10.1 is 10.1.0.0 to ip and "
         "10.0.0.1 to ping)"},
        {kCheckProblemHost, "it is no host name or IP address"},
        {kCheckProblemHostWithUrl, "the field takes only a host name or an IP address, without a scheme, port or path"},
        {kCheckProblemInterface, "it is no interface name the system accepts"},
        {kCheckProblemNetwork,
         "it is no list of IP addresses or networks as ip and the firewall tool read them (a prefix length with a "
         "leading 0 is octal)"},
        {kCheckProblemTunnelKey,
         "it is no GRE key as ip reads it (a decimal number without leading zeros, 0x and hex digits, or an IPv4 "
         "address)"},
        {kCheckProblemUrl, "it is no http:// or https:// address of a host name or an IP address"},
        {kCheckProblemUrlHostNumber,
         "its host reads as a number, which curl takes for another address (a leading 0 is octal: 010 is 8)"},
        {kCheckProblemPort, "port 0 names no service"},
        {kCheckProblemStatus, "HTTP status codes run from 100 to 599"},
    }};
    for (const auto& [code, reason] : kReasons)
        if (code == problem) return reason;
    // A code without an entry is shown as it is.
    return problem;
}

// Closes every sentence that stored_value_refusal returns.
constexpr std::string_view kStoredValueMend = "edit the monitor and save it to use it again";

}  // namespace

bool is_host_or_address(std::string_view original) {
    if (ip_literal_family(original) || is_scoped_ipv6_literal(original)) return true;
    if (host_reads_as_number(original)) return false;
    // The length and label limits below apply to the ASCII form, which can be longer than the name
    // as typed.
    const Result<std::string> ascii = ascii_host_name(original);
    if (!ascii) return false;
    std::string_view text = *ascii;
    if (text.empty() || text.size() > kMaxHostNameBytes) return false;
    // Only one final dot is taken off: "a.." becomes "a.", whose last label is empty and is
    // refused. The length was tested before, so the dot counts towards the 253 bytes.
    if (text.back() == '.') text.remove_suffix(1);
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = text.find('.', start);
        // For "a.b" the first pass judges "a" and moves start to 2; the second finds no dot,
        // judges "b" and accepts. An empty label between two dots fails in is_host_label.
        if (!is_host_label(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start)))
            return false;
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

bool is_http_url(std::string_view url) {
    const std::size_t scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos || first_unseen_character(url) || url.find(' ') != std::string_view::npos)
        return false;
    const std::string scheme = to_lower_ascii(url.substr(0, scheme_end));
    if (scheme != "http" && scheme != "https") return false;
    const std::string_view rest = url.substr(scheme_end + 3);
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    // Credentials before the host (a test URL may carry them) are the server's business.
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view host = authority;
    std::string_view port;
    if (authority.starts_with('[')) {
        // Brackets may hold only an IPv6 address, with or without a zone, followed by nothing or
        // by a colon and a port. "[::1]:8080" gives host "::1" and port "8080"; "[::1]x" and
        // "[::1]:" are refused.
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos) return false;
        host = authority.substr(1, close - 1);
        const std::string_view after = authority.substr(close + 1);
        if (!after.empty() && !after.starts_with(':')) return false;
        if (!is_ipv6_host(host)) return false;
        port = after.empty() ? after : after.substr(1);
        if (after == ":") return false;
    } else if (const std::size_t colon = authority.find(':'); colon != std::string_view::npos) {
        // The split is at the first colon, so a bare "fe80::1" becomes host "fe80" and port ":1",
        // which is no decimal number and is refused below.
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
        if (port.empty()) return false;
    }
    uint16_t number = 0;
    // An empty port can only mean that none was written, since a colon with nothing after it was
    // refused above. The 16-bit number sets the upper bound: 70000 does not fit.
    if (!port.empty() && (!is_plain_decimal(port) || !parse_unsigned_decimal(port, number) || number == 0)) return false;
    return is_host_or_address(host);
}

bool is_gre_tunnel_key(std::string_view text) {
    // An IPv4 address is accepted first, because its dots would fail both number forms below.
    if (ip_literal_family(text) == IpFamily::v4) return true;
    uint32_t key = 0;
    if (text.starts_with("0x") || text.starts_with("0X")) {
        const std::string_view digits = text.substr(2);
        // from_chars takes no "0x" prefix in base 16, hence the cut above. "0x1F" gives 31, "0x1G"
        // stops before the G and is refused, and "0x100000000" is out of range for the 32-bit key.
        const auto parsed = std::from_chars(digits.data(), digits.data() + digits.size(), key, 16);
        return !digits.empty() && parsed.ec == std::errc() && parsed.ptr == digits.data() + digits.size();
    }
    return is_plain_decimal(text) && parse_unsigned_decimal(text, key);
}

std::vector<CheckSaveProblem> check_save_problems(const CheckDefinition& definition) {
    Rules rules;
    add_text_problems(definition, rules.found);
    if (is_blank(check_id(definition))) rules.problem(kCheckProblemId, "id");
    // Both limits are themselves allowed: 604800 seconds and 600000 milliseconds pass, one more is
    // refused.
    if (check_interval_secs(definition) > kMaxIntervalSecs) rules.problem(kCheckProblemInterval, "interval_secs");
    if (check_timeout_ms(definition) > kMaxTimeoutMs) rules.problem(kCheckProblemTimeout, "timeout_ms");
    // The kind's rules come last, so a control character in a host is reported ahead of any host
    // problem for the same member.
    std::vector<CheckSaveProblem> kind_rules = check_value_problems(definition);
    rules.found.insert(rules.found.end(), kind_rules.begin(), kind_rules.end());
    return rules.found;
}

std::vector<CheckSaveProblem> check_value_problems(const CheckDefinition& definition) {
    Rules rules;
    // The variant's current alternative selects the apply_rules overload at compile time, so no
    // kind can be left without rules.
    std::visit([&](const auto& check) { apply_rules(rules, check); }, definition.payload);
    return rules.found;
}

std::optional<std::string> stored_value_refusal(const CheckDefinition& definition,
                                                std::span<const std::string_view> fields) {
    for (const CheckSaveProblem& found : check_value_problems(definition)) {
        // Problems in other fields are passed over, so a caller that names its fields is not
        // stopped by a bad value it does not use. An empty span lets every field count.
        if (!fields.empty() && std::find(fields.begin(), fields.end(), found.field) == fields.end()) continue;
        // The value as the edit form shows it: a secret is left out, a URL's login too.
        const auto members = masked_check_json(definition);
        const auto member = members.find(found.field);
        std::string value;
        // The space belongs to the value, so a masked secret, which is null, leaves no double
        // blank: "the stored tunnel_key is refused". A port of 0 is no string and is written as
        // JSON: "the stored port 0 is refused".
        if (member != members.end() && !member->is_null())
            value = " " + (member->is_string() ? member->get<std::string>() : json_compact(*member));
        // The words "the stored <field>", the blank and " is refused" are also what
        // mask_quoted_secrets searches for when it hides values in a text. Changing them here
        // without changing secret_quotes would let quoted secrets through.
        return "the stored " + found.field + value + " is refused: " + std::string(stored_value_reason(found.problem)) +
               "; " + std::string(kStoredValueMend);
    }
    return std::nullopt;
}

std::optional<CheckSaveProblem> check_save_problem(const CheckDefinition& definition) {
    // All rules run even though one problem is returned; the first is the earliest in the order
    // check_save_problems appends.
    std::vector<CheckSaveProblem> problems = check_save_problems(definition);
    if (problems.empty()) return std::nullopt;
    return std::move(problems.front());
}

}  // namespace castellavor
