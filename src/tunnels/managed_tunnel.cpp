/*
 * Brings a kernel tunnel interface into the state a check describes, by running `ip` and `wg`.
 * create_managed_tunnel leads: it inspects or creates the interface, brings it up, then applies
 * what the protocol needs and the inner address. Creation has two halves:
 * managed_tunnel_creation_plan turns the check into argument lists without running them, and
 * create_interface runs them in order and marks the result with the node's alias. That alias later
 * decides whether an ESP link with a wrong if_id may be deleted. The first error ends the run, and
 * `details` keeps what was recorded up to then.
 */
#include "tunnels/managed_tunnel.hpp"

#include "model/check_save_rules.hpp"
#include "tunnels/esp_tunnel.hpp"
#include "tunnels/inner_addressing.hpp"
#include "tunnels/interface_ownership.hpp"
#include "tunnels/ip_programs.hpp"
#include "tunnels/tunnel_addresses.hpp"
#include "tunnels/tunnel_hash.hpp"
#include "tunnels/tunnel_process.hpp"
#include "util/clock.hpp"
#include "util/files.hpp"
#include "util/net.hpp"
#include "util/owned_scratch.hpp"
#include "util/text.hpp"
#include "util/text_split.hpp"
#include "util/unique_fd.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <nlohmann/json.hpp>

namespace castellavor {
namespace {

// The UDP port registered for L2TP, the fallback when the check names none.
constexpr uint16_t kDefaultL2tpPort = 1701;

ArgList owned_args(std::initializer_list<std::string_view> words) {
    return ArgList(words.begin(), words.end());
}

// outer_remote must be set: it is read unchecked here, and create_interface refuses a check
// without one before it asks for a plan.
void push_remote_local_args(ArgList& args, const TunnelCheck& check) {
    args.push_back("remote");
    args.push_back(*check.outer_remote);
    if (check.local_outer) {
        args.push_back("local");
        args.push_back(*check.local_outer);
    }
}

// Trimmed just as managed_tunnel_creation_plan trims it for its check, so `ip` gets the text that
// was judged.
void push_key_arg(ArgList& args, const TunnelCheck& check) {
    if (!check.tunnel_key) return;
    args.push_back("key");
    args.push_back(std::string(trim(*check.tunnel_key)));
}

// The outer address family picks both the mode and the `-6` flag: a GRE check gives `ip tunnel add
// name X mode gre key K remote R local L` over IPv4, and `ip -6 tunnel add name X mode ip6gre ...`
// over IPv6. Key and local address are left out when the check has none.
CreationPlan tunnel_add_plan(const TunnelCheck& check, std::string_view v4_mode, std::string_view v6_mode, bool keyed) {
    const bool v6 = uses_ipv6_outer(check);
    const std::string mode(v6 ? v6_mode : v4_mode);
    // After "name" a word is the name alone: by itself `ip` would read "csum" or "seq" as a flag
    // and let the kernel name the tunnel.
    ArgList args = v6 ? owned_args({"-6", "tunnel", "add", "name"}) : owned_args({"tunnel", "add", "name"});
    args.push_back(*check.interface);
    args.push_back("mode");
    args.push_back(mode);
    if (keyed) push_key_arg(args, check);
    push_remote_local_args(args, check);
    return CreationPlan{mode, {std::move(args)}};
}

Result<CreationPlan> l2tp_plan(const TunnelCheck& check) {
    if (!check.local_outer) return fail("managed L2TP creation needs Outer Local set to this server address");
    // Lower case, so that "UDP" also meets the comparison below that adds the ports.
    const std::string encap = to_lower_ascii(trim(check.l2tp_encapsulation.value_or("udp")));
    // Own and peer ids fall back to the same number, so two ends that set none fit each other.
    // Ends that do set them must mirror them: one end's tunnel id is the other's peer tunnel id.
    const std::string tunnel_id = std::to_string(check.l2tp_tunnel_id.value_or(kDefaultL2tpId));
    ArgList tunnel{"l2tp", "add", "tunnel", "tunnel_id", tunnel_id, "peer_tunnel_id",
                   std::to_string(check.l2tp_peer_tunnel_id.value_or(kDefaultL2tpId)), "encap", encap,
                   "local", *check.local_outer, "remote", *check.outer_remote};
    if (encap == "udp") {
        // With no ports set both are 1701; with only a transport port of 5000 both are 5000; a
        // listen port of 6000 besides makes it 6000 to 5000.
        const uint16_t dport = check.transport_port.value_or(kDefaultL2tpPort);
        tunnel.insert(tunnel.end(), {"udp_sport", std::to_string(check.listen_port.value_or(dport)), "udp_dport",
                                     std::to_string(dport)});
    }
    ArgList session{"l2tp", "add", "session", "name", *check.interface, "tunnel_id", tunnel_id, "session_id",
                    std::to_string(check.l2tp_session_id.value_or(kDefaultL2tpId)), "peer_session_id",
                    std::to_string(check.l2tp_peer_session_id.value_or(kDefaultL2tpId))};
    // The tunnel goes first because the session refers to it by tunnel_id; the session is what
    // brings the named interface.
    return CreationPlan{"l2tp", {std::move(tunnel), std::move(session)}};
}

// Text for the details only; create_interface runs the argument lists themselves.
std::string joined_command(const ArgList& args) {
    std::string text = "ip";
    for (const std::string& arg : args) text += " " + arg;
    return text;
}

// Entries of /sys/class/net are symbolic links, and lstat asks about the entry itself. An error of
// any sort counts as absent.
bool interface_exists(const TunnelHost& host, const std::string& interface) {
    struct stat entry {};
    return ::lstat(join_path(host.sys_class_net, interface).c_str(), &entry) == 0;
}

// An ESP link of the node's own whose if_id no longer matches the configuration is deleted so it
// can be made anew; one the node did not create is left as it is. Gives whether the interface is
// still there.
Result<bool> check_esp_link(const TunnelCheck& check, const std::string& interface, bool created_by_node,
                            CheckDetails& details) {
    auto listing = run_ip({"-d", "link", "show", "dev", interface});
    if (!listing) return fail(listing.error());
    const auto current = parse_link_if_id(*listing);
    // A listing without a readable if_id gives no ground for deleting: the interface stays, and
    // neither id is recorded.
    if (!current) return true;
    const uint32_t expected = derive_esp_if_id(check);
    details["managed_tunnel_current_if_id"] = "0x" + hex_u32(*current);
    details["managed_tunnel_expected_if_id"] = "0x" + hex_u32(expected);
    if (*current == expected) return true;
    if (!created_by_node)
        return fail("managed ESP/XFRM interface " + interface +
                    " exists with wrong if_id and was not created by this node, so it is left as it is");
    if (auto deleted = run_ip_status({"link", "delete", "dev", interface}); !deleted)
        return fail("managed ESP/XFRM interface " + interface + " exists with wrong if_id and could not be recreated: " +
                    deleted.error());
    // Recorded before the replacement exists; the false below makes create_managed_tunnel create
    // it in the same run.
    details["managed_tunnel_recreated"] = true;
    return false;
}

// The interface as found: its link type must suit the protocol. Nothing when it is gone.
Result<std::optional<LinkFacts>> inspect_present_interface(const TunnelCheck& check, const std::string& interface) {
    auto facts = read_link_facts(interface);
    if (!facts) return fail("failed to read the link type of interface " + interface + ": " + facts.error());
    // The interface may vanish after interface_exists saw it. The empty result is then passed on,
    // and create_managed_tunnel creates the interface instead of failing.
    if (*facts)
        if (auto kind = check_link_kind(check.protocol, interface, **facts); !kind) return fail(kind.error());
    return facts;
}

// A new interface carries the node's alias; one that cannot be marked is removed again, since
// the node would never remove it later.
Status mark_created_interface(const std::string& interface, const TunnelHost& host) {
    auto marked = mark_interface_as_created(interface, node_interface_alias(host.data_dir));
    if (marked) return ok();
    (void)run_ip_status({"link", "delete", "dev", interface});
    // The outcome of the deletion is dropped, so the caller reads the marking error that led to
    // it.
    return fail("failed to mark managed tunnel interface " + interface + " as created by this node: " + marked.error());
}

// The checks and the plan come before the first command, so a refused check leaves the system as
// it was. check.interface must be set.
Status create_interface(const TunnelCheck& check, CheckDetails& details, const TunnelHost& host) {
    const std::string& interface = *check.interface;
    if (!check.auto_create_interface) return fail("network interface not found: " + interface);
    if (!check.outer_remote)
        return fail("managed tunnel creation needs Outer Remote set to the other server address");
    std::string uplink;
    uint32_t if_id = 0;
    // Only the xfrm plan uses the uplink and the if_id; for the other protocols they stay empty
    // and zero.
    if (check.protocol == TunnelProtocol::esp) {
        auto found = find_esp_uplink(check);
        if (!found) return fail(found.error());
        uplink = *found;
        if_id = derive_esp_if_id(check);
    }
    auto plan = managed_tunnel_creation_plan(check, uplink, if_id);
    if (!plan) return fail(plan.error());
    nlohmann::json commands = nlohmann::json::array();
    for (const ArgList& args : plan->commands) commands.push_back(joined_command(args));
    // Recorded before anything runs, so that a failed creation still shows what was tried.
    details["managed_tunnel_mode"] = plan->mode;
    details["managed_tunnel_command"] = commands;
    for (const ArgList& args : plan->commands) {
        auto ran = run_ip_status(args);
        if (ran) continue;
        // A second monitor of the same interface, or a half-finished earlier run, made it already.
        if (ran.error().find("File exists") != std::string::npos && interface_exists(host, interface)) continue;
        return fail("failed to create managed tunnel interface " + interface + ": " + ran.error());
    }
    // Success of the commands is not enough: the interface must be listed before it is marked and
    // reported as created.
    if (!interface_exists(host, interface))
        return fail("managed tunnel creation finished but interface is still missing: " + interface);
    if (auto marked = mark_created_interface(interface, host); !marked) return marked;
    details["managed_tunnel_created"] = true;
    return ok();
}

// Also succeeds on a link that is up already, so create_managed_tunnel can call it twice.
Status set_link_up(const std::string& interface) {
    if (auto up = run_ip_status({"link", "set", "dev", interface, "up"}); !up)
        return fail("managed tunnel " + interface + " exists but could not be brought up: " + up.error());
    return ok();
}

Status configure_gue_port(const TunnelCheck& check, CheckDetails& details) {
    // The same port, with the same default, that the ENCAP plan sends to, so both ends have to
    // agree on it. An earlier receiver on it is deleted first because adding a port twice fails;
    // when there is none the deletion fails, which is ignored. Between the two commands nothing
    // receives on the port.
    const std::string port = std::to_string(check.transport_port.value_or(kDefaultGuePort));
    (void)run_ip_status({"fou", "del", "port", port, "gue"});
    if (auto added = run_ip_status({"fou", "add", "port", port, "gue"}); !added)
        return fail("failed to configure GUE receive port " + port + ": " + added.error());
    details["encap_receive_port"] = port;
    return ok();
}

// /etc/wireguard when it is there or can be made, else the working directory, else /tmp.
std::string wireguard_config_dir(const TunnelHost& host) {
    if (ensure_dir(host.wireguard_config_dir, 0700)) return host.wireguard_config_dir;
    // The second entry is the working directory, or /tmp when that cannot be read.
    return wireguard_config_dirs(host).at(1);
}

// The configuration holds the private key: created 0600 under a name no one can guess ahead
// (mkstemp), handed to `wg` and removed whatever `wg` said. Its name carries the node's scratch
// tag, so that the leftover pass removes it should the node die while `wg` reads it.
Status apply_wireguard_peer(const TunnelCheck& check, const std::string& interface, CheckDetails& details,
                            const TunnelHost& host) {
    // The four values are checked before a file exists, since wireguard_config_text would write a
    // missing one as an empty field or port 0.
    if (!check.wireguard_private_key) return fail("WireGuard tunnel creation needs a private key");
    if (!check.wireguard_peer_public_key) return fail("WireGuard tunnel creation needs a peer public key");
    if (!check.outer_remote) return fail("WireGuard tunnel creation needs Outer Remote set to the peer endpoint");
    if (!check.transport_port) return fail("WireGuard tunnel creation needs a transport port for the peer endpoint");

    std::string path = owned_scratch_pattern(wireguard_config_dir(host),
                                             "castellavor-wireguard-" + interface + "-" + std::to_string(unix_now()) + "-",
                                             ".conf");
    // 5 is the length of ".conf": mkostemps fills in the six X before that suffix and writes the
    // chosen name back into `path`, which the later calls use. O_CLOEXEC keeps the descriptor from
    // the programs started meanwhile.
    UniqueFd file(::mkostemps(path.data(), 5, O_CLOEXEC));
    if (!file.valid()) return fail("failed to write temporary WireGuard config: " + os_error_text(errno));
    if (::fchmod(file.get(), 0600) != 0) {
        // Saved first, since unlink may overwrite errno.
        const int error_number = errno;
        ::unlink(path.c_str());
        return fail("failed to secure temporary WireGuard config: " + os_error_text(error_number));
    }
    if (int error_number = write_whole_and_sync(file.get(), wireguard_config_text(check), 0600)) {
        ::unlink(path.c_str());
        return fail("failed to write temporary WireGuard config: " + os_error_text(error_number));
    }
    // Closed before `wg` opens the file by its name. The result is looked at only after the
    // unlink, so the file goes on failure too.
    file.reset();
    auto applied = run_wg_setconf(interface, path);
    ::unlink(path.c_str());
    if (!applied) return fail("failed to configure WireGuard interface " + interface + ": " + applied.error());
    details["wireguard_configured"] = true;
    // The file is gone by now; the path only tells where it was.
    details["wireguard_config_path"] = path;
    return ok();
}

}  // namespace

// In order of preference. /tmp appears twice when the working directory cannot be read, so a
// caller going through the list may visit it twice.
std::vector<std::string> wireguard_config_dirs(const TunnelHost& host) {
    char cwd[PATH_MAX];
    return {host.wireguard_config_dir, ::getcwd(cwd, sizeof cwd) ? std::string(cwd) : std::string("/tmp"), "/tmp"};
}

// Runs nothing: the plan follows from the arguments alone. check.interface must be set, and
// outer_remote too for the protocols whose command carries it; `uplink` and `if_id` matter to ESP
// only.
Result<CreationPlan> managed_tunnel_creation_plan(const TunnelCheck& check, const std::string& uplink, uint32_t if_id) {
    // As a monitor saved before the save rules refused them: ip would read "0177.1" as 127.0.0.1
    // and a key "010" as octal 8.
    if (check.outer_remote && host_reads_as_number(trim(*check.outer_remote)))
        return fail("managed tunnel outer remote " + *check.outer_remote +
                    " reads as a number, which ip takes for another address");
    // Worked out for every protocol, but only GRE refuses over it, as no other plan carries the
    // key.
    const bool odd_key = check.tunnel_key && !is_blank(*check.tunnel_key) && !is_gre_tunnel_key(trim(*check.tunnel_key));
    switch (check.protocol) {
        case TunnelProtocol::gre:
            if (odd_key)
                // The key is a secret the edit form never shows: the sentence names it without its value.
                return fail("managed GRE key is no key as ip reads it: a decimal number without leading zeros, 0x and "
                            "hex digits, or an IPv4 address");
            return tunnel_add_plan(check, "gre", "ip6gre", true);
        case TunnelProtocol::ipv4_ip_in_ip:
        // ipip is IPv4 in IPv4 and ipip6 IPv4 in IPv6; the next case has the same pair for IPv6
        // inside, sit over IPv4 and ip6ip6 over IPv6.
        case TunnelProtocol::ipip: return tunnel_add_plan(check, "ipip", "ipip6", false);
        case TunnelProtocol::ipv6_encapsulation: return tunnel_add_plan(check, "sit", "ip6ip6", false);
        case TunnelProtocol::etherip:
            // Neither mainline Linux nor `ip` has an etherip link type; a command would only fail obscurely.
            return fail("managed EtherIP creation is not available: Linux and iproute2 have no etherip link type; "
                        "create the interface outside Castellavor and turn off automatic creation");
        case TunnelProtocol::encap: {
            // The ipip link type used below has IPv4 outer addresses only.
            if (uses_ipv6_outer(check)) return fail("managed ENCAP currently supports IPv4 outer endpoints only");
            ArgList args{"link", "add", "name", *check.interface, "type", "ipip"};
            push_remote_local_args(args, check);
            // "auto" leaves the source port to the kernel; the destination is the port
            // configure_gue_port opens on the far end when both checks name the same one.
            args.insert(args.end(), {"encap", "gue", "encap-sport", "auto", "encap-dport",
                                     std::to_string(check.transport_port.value_or(kDefaultGuePort))});
            return CreationPlan{"ipip+gue", {std::move(args)}};
        }
        case TunnelProtocol::l2tp: return l2tp_plan(check);
        case TunnelProtocol::esp:
            // The if_id ties the interface to the XFRM states and policies that carry the same id,
            // which is why check_esp_link has a link with another one replaced.
            return CreationPlan{"xfrm", {{"link", "add", "name", *check.interface, "type", "xfrm", "dev", uplink,
                                          "if_id", "0x" + hex_u32(if_id)}}};
        case TunnelProtocol::wireguard:
            // A bare interface: keys and endpoint follow in apply_wireguard_peer through a file,
            // so none of them stands in an argument list.
            return CreationPlan{"wireguard", {{"link", "add", "name", *check.interface, "type", "wireguard"}}};
        case TunnelProtocol::tun: return fail("TUN tunnel runtime is handled by socat/ptunnel");
        case TunnelProtocol::ssh: return fail("SSH tunnel runtime is handled by OpenSSH");
        case TunnelProtocol::reverse_ssh:
            return fail("Reverse SSH tunnel runtime is handled by a peer-initiated OpenSSH session");
    }
    return fail("unknown tunnel protocol");
}

// Never fails: missing values come out empty or as port 0, so the caller checks them first.
std::string wireguard_config_text(const TunnelCheck& check) {
    const auto field = [](const std::optional<std::string>& value) { return std::string(trim(value.value_or(""))); };
    std::string text = "[Interface]\nPrivateKey = " + field(check.wireguard_private_key) + "\n";
    // Without this line WireGuard picks a port itself, and the far end cannot know it ahead.
    if (check.listen_port) text += "ListenPort = " + std::to_string(*check.listen_port) + "\n";
    text += "\n[Peer]\nPublicKey = " + field(check.wireguard_peer_public_key) + "\n";
    if (check.wireguard_preshared_key) text += "PresharedKey = " + field(check.wireguard_preshared_key) + "\n";
    // Unset, the peer may carry every inner IPv4 and IPv6 address. `wg` adds no routes for these,
    // unlike wg-quick.
    text += "AllowedIPs = " + (check.wireguard_allowed_ips ? field(check.wireguard_allowed_ips) : "0.0.0.0/0,::/0") + "\n";
    // wg reads an IPv6 endpoint in brackets, its zone as written.
    text += "Endpoint = " + bracketed_host(field(check.outer_remote)) + ":" + std::to_string(check.transport_port.value_or(0)) + "\n";
    // A packet after 25 seconds of silence keeps NAT and firewall mappings on the way open.
    text += "PersistentKeepalive = 25\n";
    return text;
}

std::optional<uint32_t> parse_link_if_id(std::string_view output) {
    for (std::string_view line : split_lines(output)) {
        const auto words = split_white_space(line);
        // Written as i + 1 < size because size - 1 would wrap round on an empty line.
        for (std::size_t i = 0; i + 1 < words.size(); ++i) {
            if (words[i] != "if_id") continue;
            std::string_view value = trim(words[i + 1]);
            while (value.ends_with(',')) value.remove_suffix(1);
            // "if_id 0x2a," is read as 0x2a; a value that does not parse is passed over and the
            // search goes on.
            if (auto id = parse_tunnel_key_id(std::string(value))) return id;
        }
    }
    return std::nullopt;
}

// On an interface that exists already, creation is skipped but the later steps run again, so a
// changed peer, port or address reaches it too.
Status create_managed_tunnel(const TunnelCheck& check, CheckDetails& details, const TunnelHost& host) {
    if (!check.interface) return fail("interface-based tunnel checks need an interface name");
    const std::string& interface = *check.interface;
    if (auto valid = validate_interface_name(interface); !valid) return fail(valid.error());
    std::string key_label;
    if (check.protocol == TunnelProtocol::esp) {
        // Without the shared label no key can be formed; nothing is installed then.
        auto label = read_esp_key_label(host.esp_key_label_path);
        if (!label) return fail(label.error());
        key_label = std::move(*label);
    }

    // This can still turn false below, when the interface vanished while it was read or
    // check_esp_link deleted it; either way it is created in this run.
    bool present = interface_exists(host, interface);
    if (present) {
        auto facts = inspect_present_interface(check, interface);
        if (!facts) return fail(facts.error());
        present = facts->has_value();
        if (present && check.protocol == TunnelProtocol::esp) {
            // The alias mark_created_interface writes is the only evidence of origin; any other
            // text, or none, counts as someone else's interface.
            const bool created_by_node = (*facts)->alias == node_interface_alias(host.data_dir);
            auto stays = check_esp_link(check, interface, created_by_node, details);
            if (!stays) return fail(stays.error());
            present = *stays;
        }
    }
    if (present) {
        details["managed_tunnel_created"] = false;
        // Filled in only when missing, so a value already in `details` stays.
        if (!details.contains("managed_tunnel_recreated")) details["managed_tunnel_recreated"] = false;
    } else if (auto created = create_interface(check, details, host); !created) {
        return created;
    }

    if (auto up = set_link_up(interface); !up) return up;
    if (check.protocol == TunnelProtocol::wireguard)
        if (auto peer = apply_wireguard_peer(check, interface, details, host); !peer) return peer;
    if (check.protocol == TunnelProtocol::encap)
        if (auto port = configure_gue_port(check, details); !port) return port;
    if (auto addressed = configure_managed_inner_address(check, interface, details); !addressed) return addressed;
    if (check.protocol == TunnelProtocol::esp)
        if (auto esp = create_esp_xfrm_tunnel(check, interface, details, key_label); !esp) return esp;
    // Asked for again after the addressing and ESP steps, so success means the link accepted "up"
    // last.
    return set_link_up(interface);
}

}  // namespace castellavor
