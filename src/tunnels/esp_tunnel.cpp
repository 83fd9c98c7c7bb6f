/*
 * Sets up the Linux XFRM states and policies of an ESP tunnel by running `ip`, with no key
 * exchange: the ids, SPIs and key are computed from the check, the addresses and a shared key
 * label. create_esp_xfrm_tunnel drives it: it settles the outer and inner addresses, derives the
 * numbers from them, deletes matching leftovers, then adds two states and three policies. Both
 * ends reach the same values without talking because the derivations start from the pair of inner
 * addresses in an agreed order, or from the check id when that pair is unknown. The interface must
 * already carry its inner address, which is read back from it.
 */
#include "tunnels/esp_tunnel.hpp"

#include "tunnels/inner_addressing.hpp"
#include "tunnels/ip_programs.hpp"
#include "tunnels/tunnel_addresses.hpp"
#include "tunnels/tunnel_hash.hpp"
#include "tunnels/tunnel_process.hpp"
#include "util/digest.hpp"
#include "util/files.hpp"
#include "util/random.hpp"
#include "util/text.hpp"
#include "util/text_split.hpp"

#include <cerrno>

namespace castellavor {
namespace {

// Clears the top four bits, so a derived SPI is at most 0x0FFFFFFF.
constexpr uint32_t kSpiMask = 0x0FFFFFFFu;
// ESP reserves the SPI values below 256, so derive_esp_spi raises smaller results to this one.
constexpr uint32_t kLowestSpi = 256;
// Five words of 4 bytes make the 20 bytes rfc4106(gcm(aes)) takes here: a 16-byte AES-128 key
// followed by a 4-byte salt.
constexpr int kAeadWords = 5;

// Hexadecimal or decimal into 32 bits, one leading "+" allowed.
std::optional<uint32_t> parse_u32(std::string_view text, int base) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    // A lone "+" ends up here too and gives none, like an empty text.
    if (text.empty()) return std::nullopt;
    // Held in 64 bits so that passing the 32-bit limit shows before anything wraps: decimal
    // 4294967296 reaches 429496729 * 10 + 6, which is over 0xFFFFFFFF, and gives none.
    uint64_t value = 0;
    for (char c : text) {
        int digit = -1;
        if (c >= '0' && c <= '9') digit = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        // One bad character refuses the whole text; no leading part of it is used.
        if (digit < 0) return std::nullopt;
        value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
        if (value > 0xFFFFFFFFull) return std::nullopt;
    }
    return static_cast<uint32_t>(value);
}

// Gives the word after the first `keyword` that has one, line by line: "A dev eth0 src B" with
// "src" gives "B". A keyword that ends its line is passed over.
std::optional<std::string> word_after(std::string_view output, std::string_view keyword) {
    for (std::string_view line : split_lines(output)) {
        const auto words = split_white_space(line);
        for (std::size_t i = 0; i + 1 < words.size(); ++i)
            if (words[i] == keyword && !trim(words[i + 1]).empty()) return std::string(trim(words[i + 1]));
    }
    return std::nullopt;
}

ArgList family_args(const TunnelCheck& check, ArgList rest) {
    // "-6" is an option of `ip` itself, so it has to stand before the object ("route") and not
    // after it.
    if (uses_ipv6_outer(check)) rest.insert(rest.begin(), "-6");
    return rest;
}

// The local inner address as the pairing of both ends sees it.
std::optional<std::string> local_inner_for_pairing(const TunnelCheck& check) {
    // A configured address settles the matter: if it cannot be normalized the result is none, and
    // the address derived from the inner probe is not tried. Normalizing lets different spellings
    // of one address hash alike.
    if (auto configured = configured_inner_cidr(check)) return normalize_ip_address(*configured);
    if (auto derived = derive_inner_local_address(check.inner_probe)) return normalize_ip_address(*derived);
    return std::nullopt;
}

// Tries the configured address, then the source the kernel would pick to reach the remote, then
// the first global address of the right family on the uplink. A failed route lookup moves on to
// the next way; the error comes when the last one fails too.
Result<std::string> local_outer_address(const TunnelCheck& check, const std::string& remote_outer) {
    if (check.local_outer && !is_blank(*check.local_outer)) return std::string(trim(*check.local_outer));
    if (auto route = run_ip(family_args(check, {"-o", "route", "get", "to", remote_outer})))
        if (auto source = word_after(*route, "src")) return *source;
    const std::string failure = "failed to determine the local outer IP for ESP/XFRM";
    auto uplink = find_esp_uplink(check);
    if (!uplink) return fail(failure);
    auto listing = run_ip({"-o", "addr", "show", "dev", *uplink, "scope", "global"});
    if (!listing) return fail(failure);
    const std::string family = uses_ipv6_outer(check) ? "inet6" : "inet";
    // With -o each address takes one line, as in "2: eth0 inet A/24", so words[2] is the family
    // and words[3] the address with its prefix length. Without a slash the whole word is kept.
    for (std::string_view line : split_lines(*listing)) {
        const auto words = split_white_space(line);
        if (words.size() < 4 || words[2] != family) continue;
        const std::string address(trim(words[3].substr(0, words[3].find('/'))));
        if (!address.empty()) return address;
    }
    return fail(failure);
}

Result<std::string> local_inner_address(const TunnelCheck& check, const std::string& interface) {
    auto listing = run_ip({"-o", "addr", "show", "dev", interface});
    if (!listing) return fail(listing.error());
    // Each flag excludes just the opposite version, so a check bound to neither accepts both
    // families and the first usable line wins.
    const bool want_v4 = check.ip_version != IpVersion::ipv6;
    const bool want_v6 = check.ip_version != IpVersion::ipv4;
    for (std::string_view line : split_lines(*listing)) {
        const auto found = read_address_line(line);
        if (!found || found->address.empty()) continue;
        if (found->family == "inet" && want_v4) return found->address;
        if (found->family == "inet6" && want_v6) return to_lower_ascii(found->address);
    }
    return fail("ESP tunnel interface " + interface + " has no local inner IP configured");
}

// The batch parser of `ip` splits at blanks and reads quotes and "#": an outer address that is
// not a plain address could smuggle another command into the batch.
Status require_plain_address(const std::string& text) {
    if (!parse_ip_address(text)) return fail("ESP outer address is not an IP address: " + text);
    return ok();
}

// Builds one line for run_ip_batch, newline included. The addresses are spliced in unquoted, so
// they must have passed require_plain_address. The 128 after the key is the length of the
// authentication tag in bits, and if_id ties the state to the XFRM interface with the same id.
std::string state_add_command(const std::string& source, const std::string& destination, uint32_t spi, uint16_t reqid,
                              const std::string& key, uint32_t if_id) {
    return "xfrm state add src " + source + " dst " + destination + " proto esp spi 0x" + hex_u32(spi) + " reqid " +
           std::to_string(reqid) + " mode tunnel aead rfc4106(gcm(aes)) " + key + " 128 if_id 0x" + hex_u32(if_id) +
           " sel src 0.0.0.0/0 dst 0.0.0.0/0\n";
}

// The selectors are the inner hosts and the template (tmpl) holds the outer ones. The template
// names no SPI: the kernel finds the state by outer addresses, protocol, mode and reqid, so these
// must equal what state_add_command was given.
ArgList policy_add_args(std::string_view direction, uint32_t if_id, const std::string& source_selector,
                        const std::string& destination_selector, const std::string& outer_source,
                        const std::string& outer_destination, uint16_t reqid) {
    return {"xfrm", "policy", "add", "dir", std::string(direction), "if_id", "0x" + hex_u32(if_id), "src", source_selector,
            "dst", destination_selector, "tmpl", "src", outer_source, "dst", outer_destination, "proto", "esp",
            "reqid", std::to_string(reqid), "mode", "tunnel"};
}

}  // namespace

std::optional<std::string> parse_route_dev(std::string_view output) { return word_after(output, "dev"); }

// Goes from the most explicit source to the least: the configured interface, the one carrying the
// configured outer address, the route to the remote, the default route. An invalid interface name
// is an error at once, while a lookup that fails or finds nothing falls through to the next.
Result<std::string> find_esp_uplink(const TunnelCheck& check) {
    if (check.source_interface) {
        if (auto valid = validate_interface_name(*check.source_interface); !valid) return fail(valid.error());
        return *check.source_interface;
    }
    if (check.local_outer) {
        if (auto listing = run_ip({"-o", "addr", "show", "up", "scope", "global"})) {
            for (std::string_view line : split_lines(*listing)) {
                const auto words = split_white_space(line);
                if (words.size() < 4) continue;
                // The listing may print the name as "eth0:", and the colon is not part of it.
                std::string_view name = words[1];
                while (name.ends_with(':')) name.remove_suffix(1);
                if (trim(words[3].substr(0, words[3].find('/'))) == *check.local_outer) return std::string(trim(name));
            }
        }
    }
    if (check.outer_remote) {
        if (auto route = run_ip(family_args(check, {"-o", "route", "get", "to", *check.outer_remote})))
            if (auto dev = parse_route_dev(*route)) return *dev;
    }
    if (auto route = run_ip(family_args(check, {"-o", "route", "show", "default"})))
        if (auto dev = parse_route_dev(*route)) return *dev;
    return fail("managed ESP/XFRM interface creation needs a source interface, an Outer Local address that can be "
                "matched to an uplink, or a routable Outer Remote/default route");
}

std::optional<uint32_t> parse_tunnel_key_id(const std::optional<std::string>& tunnel_key) {
    if (!tunnel_key) return std::nullopt;
    const std::string_view key = trim(*tunnel_key);
    // "0x10" gives 16 and "10" gives 10. A bare "0x" is too short for this branch and fails as
    // decimal, giving none.
    if ((key.starts_with("0x") || key.starts_with("0X")) && key.size() > 2) return parse_u32(key.substr(2), 16);
    return parse_u32(key, 10);
}

// Each end sees local and remote swapped, so the pair goes through order_endpoint_pair to give
// both the same text. None when the inner probe is blank or either address is unusable.
std::optional<std::string> esp_inner_pair_key(const TunnelCheck& check) {
    const auto local = local_inner_for_pairing(check);
    if (!local || !check.inner_probe || is_blank(*check.inner_probe)) return std::nullopt;
    const auto pair = order_endpoint_pair(*local, *check.inner_probe);
    if (!pair) return std::nullopt;
    return "esp|" + pair->first + "|" + pair->second;
}

// Without a usable pair the check id stands in, and the two ends then agree only if their checks
// have the same id.
std::string esp_base_text(const TunnelCheck& check) {
    if (auto pair = esp_inner_pair_key(check)) return *pair;
    return "esp|" + check.id;
}

uint32_t derive_esp_if_id(const TunnelCheck& check) {
    // A tunnel key that does not parse counts as no key, and the id is then derived.
    if (auto key = parse_tunnel_key_id(check.tunnel_key)) return *key;
    if (check.protocol == TunnelProtocol::esp)
        if (auto pair = esp_inner_pair_key(check)) return hash31(*pair);
    return hash31(check.id);
}

// Hashes the same text as derive_esp_if_id does for an ESP check with a configured inner address,
// so storing this default as the tunnel key leaves the interface id as it was. It needs the
// configured address; one derived from the probe is not enough.
std::optional<std::string> default_esp_tunnel_key(const TunnelCheck& check) {
    const auto configured = configured_inner_cidr(check);
    if (!configured || !check.inner_probe || is_blank(*check.inner_probe)) return std::nullopt;
    const auto local = normalize_ip_address(*configured);
    if (!local) return std::nullopt;
    const auto pair = order_endpoint_pair(*local, *check.inner_probe);
    if (!pair) return std::nullopt;
    return "0x" + hex_u32(hash31("esp|" + pair->first + "|" + pair->second));
}

uint16_t derive_esp_reqid(const TunnelCheck& check) {
    // A non-zero 32-bit hash can still have zero low bits, as 0x00050000 has, and XFRM reads reqid
    // 0 as none given; hence the 1.
    const uint16_t low = static_cast<uint16_t>(fnv1a_32_nonzero("reqid|" + esp_base_text(check)) & 0xFFFFu);
    return low == 0 ? 1 : low;
}

// The source comes first in the hashed text, so the two directions get their own SPIs, and this
// end's incoming SPI is the peer's outgoing one. The addresses are hashed as written, so both ends
// must spell them alike and share the if_id.
uint32_t derive_esp_spi(std::string_view source, std::string_view destination, uint32_t if_id) {
    const std::string text =
        "spi|out|" + std::string(source) + "|" + std::string(destination) + "|" + hex_u32(if_id);
    const uint32_t spi = fnv1a_32_nonzero(text) & kSpiMask;
    // For example a hash of 0x30000012 is masked to 18, which is reserved, and becomes 256.
    return spi < kLowestSpi ? kLowestSpi : spi;
}

// Takes the first 4 bytes of one HMAC per index, 0 to 4, and returns "0x" with 40 hex digits.
// Changing the label, the base text or the index format changes the key, and the tunnel carries
// nothing until both ends match again.
std::string derive_esp_aead_key(const TunnelCheck& check, std::string_view key_label) {
    const std::string base = esp_base_text(check);
    std::string bytes;
    for (int index = 0; index < kAeadWords; ++index) {
        const std::string mac = hmac_sha256(key_label, base + "|" + std::to_string(index));
        std::string word = mac.substr(0, 4);
        // The explicit length 4 is needed: built from the literal alone, the string would end at
        // its first zero byte.
        if (word == std::string(4, '\0')) word = std::string("\0\0\0\1", 4);
        bytes += word;
    }
    return "0x" + hex_lower(bytes);
}

std::string host_selector(std::string_view address) {
    return std::string(address) + (address.find(':') != std::string_view::npos ? "/128" : "/32");
}

Result<std::string> read_esp_key_label(const std::string& path) {
    const std::string missing = "ESP key label is missing: place the same secret key label on both nodes in " + path +
                                " (mode 0600)";
    auto contents = read_file(path);
    if (!contents) {
        // read_file reports only text, so a missing file is told by its error number. The closing
        // parenthesis keeps "(os error 2)" from matching "(os error 20)".
        if (contents.error().find("(os error " + std::to_string(ENOENT) + ")") != std::string::npos) return fail(missing);
        return fail("failed to read ESP key label " + path + ": " + contents.error());
    }
    // Trimmed so that a final newline in one end's file does not give it another key.
    const std::string label(trim(*contents));
    if (label.empty()) return fail(missing);
    return label;
}

// Results are dropped because on a first creation there is nothing to delete. Policies are matched
// by direction, if_id and selectors, states by outer addresses and SPI; the key plays no part, so
// a state made with an earlier key label is removed as well.
void delete_stale_esp_xfrm(const EspEndpoints& e) {
    const std::string if_id = "0x" + hex_u32(e.if_id);
    const std::string local = host_selector(e.local_inner), remote = host_selector(e.remote_inner);
    const auto policy = [&](const char* direction, const std::string& source, const std::string& destination) {
        (void)run_ip_teardown_command(
            {"xfrm", "policy", "delete", "dir", direction, "if_id", if_id, "src", source, "dst", destination});
    };
    policy("out", local, remote);
    // Incoming and forwarded traffic runs from the remote host to the local one, so the selectors
    // are swapped against "out".
    policy("in", remote, local);
    policy("fwd", remote, local);
    (void)run_ip_teardown_command({"xfrm", "state", "delete", "src", e.local_outer, "dst", e.remote_outer, "proto",
                                   "esp", "spi", "0x" + hex_u32(e.spi_out)});
    (void)run_ip_teardown_command({"xfrm", "state", "delete", "src", e.remote_outer, "dst", e.local_outer, "proto",
                                   "esp", "spi", "0x" + hex_u32(e.spi_in)});
}

Status create_esp_xfrm_tunnel(const TunnelCheck& check, const std::string& interface, CheckDetails& details,
                              std::string_view key_label) {
    EspEndpoints e;
    e.remote_outer = check.outer_remote ? std::string(trim(*check.outer_remote)) : std::string();
    if (e.remote_outer.empty()) return fail("ESP tunnel creation needs Outer Remote set to the other server IP");
    auto local_outer = local_outer_address(check, e.remote_outer);
    if (!local_outer) return fail(local_outer.error());
    e.local_outer = *local_outer;
    auto local_inner = local_inner_address(check, interface);
    if (!local_inner) return fail(local_inner.error());
    e.local_inner = *local_inner;
    e.remote_inner = check.inner_probe ? std::string(trim(*check.inner_probe)) : std::string();
    if (e.remote_inner.empty()) return fail("ESP tunnel creation needs Inner Probe set to the remote tunnel IP");
    // Checked before the addresses reach a batch line and before any existing state is deleted.
    for (const std::string* outer : {&e.local_outer, &e.remote_outer})
        if (auto plain = require_plain_address(*outer); !plain) return fail(plain.error());

    // The if_id comes first because both SPIs are hashed from it.
    e.if_id = derive_esp_if_id(check);
    const uint16_t reqid = derive_esp_reqid(check);
    e.spi_out = derive_esp_spi(e.local_outer, e.remote_outer, e.if_id);
    e.spi_in = derive_esp_spi(e.remote_outer, e.local_outer, e.if_id);
    const std::string key = derive_esp_aead_key(check, key_label);

    // Must precede the adds, since the kernel refuses a state or policy that already exists. A
    // call that failed halfway is cleared here by the next one with the same endpoints.
    delete_stale_esp_xfrm(e);
    for (const std::string& command : {state_add_command(e.local_outer, e.remote_outer, e.spi_out, reqid, key, e.if_id),
                                       state_add_command(e.remote_outer, e.local_outer, e.spi_in, reqid, key, e.if_id)})
        if (auto added = run_ip_batch(command); !added)
            return fail("failed to configure ESP XFRM state on " + interface + ": " + added.error());

    // Policies follow the states, so that traffic they start to match finds a state to use.
    const std::string local = host_selector(e.local_inner), remote = host_selector(e.remote_inner);
    // "fwd" repeats "in" because Linux checks decrypted packets that are routed onward against the
    // forward policies, not the input ones.
    for (ArgList args : {policy_add_args("out", e.if_id, local, remote, e.local_outer, e.remote_outer, reqid),
                         policy_add_args("in", e.if_id, remote, local, e.remote_outer, e.local_outer, reqid),
                         policy_add_args("fwd", e.if_id, remote, local, e.remote_outer, e.local_outer, reqid)})
        if (auto added = run_ip_status(std::move(args)); !added)
            return fail("failed to configure ESP XFRM policy on " + interface + ": " + added.error());

    // Filled in only after every command has succeeded; the key is not among the details.
    details["esp_if_id"] = "0x" + hex_u32(e.if_id);
    details["esp_reqid"] = reqid;
    details["esp_local_outer"] = e.local_outer;
    details["esp_remote_outer"] = e.remote_outer;
    details["esp_local_inner"] = e.local_inner;
    details["esp_remote_inner"] = e.remote_inner;
    return ok();
}

}  // namespace castellavor
