/*
 * Removes a tunnel monitor's traces from the kernel and from the stored state.
 * teardown_tunnel_monitor handles ESP state, L2TP session and tunnel, GUE port and interface as
 * the protocol calls for, and drops the monitor's counters last. ESP and L2TP removal is best
 * effort, while a GUE port or interface that cannot be removed ends the teardown with an error and
 * keeps the counters. Objects already gone count as removed, so a failed teardown can be run
 * again. remove_interface deletes a link only when it carries this node's alias and no other
 * stored monitor is found to use it.
 */
#include "tunnels/tunnel_teardown.hpp"

#include "model/check_definition.hpp"
#include "storage/checks_table.hpp"
#include "tunnels/esp_tunnel.hpp"
#include "tunnels/inner_addressing.hpp"
#include "tunnels/interface_ownership.hpp"
#include "tunnels/managed_tunnel.hpp"
#include "tunnels/ip_programs.hpp"
#include "tunnels/tunnel_addresses.hpp"
#include "tunnels/tunnel_process.hpp"
#include "util/net.hpp"
#include "util/text.hpp"
#include "util/text_split.hpp"

#include <nlohmann/json.hpp>

namespace castellavor {
namespace {

// Serves the error texts of ip, whose wording is what tells an object already gone from a real
// failure. The match is case-sensitive.
bool contains_any(const std::string& text, std::initializer_list<std::string_view> pieces) {
    for (std::string_view piece : pieces)
        if (text.find(piece) != std::string::npos) return true;
    return false;
}

std::optional<std::string> trimmed_value(const std::optional<std::string>& field) {
    if (!field) return std::nullopt;
    std::string value(trim(*field));
    if (value.empty()) return std::nullopt;
    return value;
}

// The local outer address: local_outer, else the "src" of the route to the remote.
std::optional<std::string> teardown_local_outer(const TunnelCheck& check, const std::string& remote_outer) {
    if (auto local = trimmed_value(check.local_outer)) return local;
    auto route = run_ip({"-o", "route", "get", "to", remote_outer});
    if (!route) return std::nullopt;
    for (std::string_view line : split_lines(*route)) {
        const auto words = split_white_space(line);
        // The loop stops one word short of the end so that words[i + 1] exists; in "dev eth0 src X
        // uid 0" the match at src gives X.
        for (std::size_t i = 0; i + 1 < words.size(); ++i)
            if (words[i] == "src" && !trim(words[i + 1]).empty()) return std::string(trim(words[i + 1]));
    }
    return std::nullopt;
}

void remove_esp_objects(const TunnelCheck& check) {
    const auto local_inner = resolve_local_inner_address(check);
    const auto remote_inner = trimmed_value(check.inner_probe);
    const auto remote_outer = trimmed_value(check.outer_remote);
    // ESP state is found by its addresses, so without all three nothing is deleted here and the
    // teardown goes on.
    if (!local_inner || !remote_inner || !remote_outer) return;
    const auto local_outer = teardown_local_outer(check, *remote_outer);
    if (!local_outer) return;
    EspEndpoints endpoints{*local_outer, *remote_outer, *local_inner, *remote_inner, derive_esp_if_id(check), 0, 0};
    // The sender's address comes first in each derivation, so this end's outgoing SPI equals the
    // other end's incoming one when both have the same interface id.
    endpoints.spi_out = derive_esp_spi(endpoints.local_outer, endpoints.remote_outer, endpoints.if_id);
    endpoints.spi_in = derive_esp_spi(endpoints.remote_outer, endpoints.local_outer, endpoints.if_id);
    delete_stale_esp_xfrm(endpoints);
}

// The session goes before the tunnel that carries it. Both results are dropped, so ids that no
// longer exist do not stop the teardown.
void remove_l2tp_objects(const TunnelCheck& check) {
    const std::string tunnel_id = std::to_string(check.l2tp_tunnel_id.value_or(kDefaultL2tpId));
    const std::string session_id = std::to_string(check.l2tp_session_id.value_or(kDefaultL2tpId));
    (void)run_ip_teardown_command({"l2tp", "del", "session", "tunnel_id", tunnel_id, "session_id", session_id});
    (void)run_ip_teardown_command({"l2tp", "del", "tunnel", "tunnel_id", tunnel_id});
}

// An interface the monitor names that is there without this node's alias: made by hand or by
// another node. Its L2TP session (which deleting would take the interface with it) stays too.
bool interface_made_elsewhere(const ServiceRecord& context, const TunnelCheck& check) {
    if (!check.interface || !is_kernel_interface_name(*check.interface)) return false;
    // The first test is for the read, the second for a link being there. A read error or a missing
    // link gives false, and the L2TP removal then goes ahead by id.
    auto facts = read_link_facts(*check.interface);
    return facts && *facts && (*facts)->alias != node_interface_alias(context.data_dir);
}

Status remove_gue_port(const TunnelCheck& check) {
    const std::string port = std::to_string(check.transport_port.value_or(kDefaultGuePort));
    auto removed = run_ip_teardown_command({"fou", "del", "port", port, "gue"});
    // These texts are taken to mean that no such port is open, which is the state wanted; other
    // errors are passed on with the port number.
    if (removed || contains_any(removed.error(), {"No such file", "does not exist", "Cannot find", "Invalid argument"}))
        return ok();
    return fail("failed to remove GUE receive port " + port + ": " + removed.error());
}

// The other stored monitors with automatic creation that name the same interface: they keep it.
Result<std::vector<TunnelCheck>> other_users(const std::string& database_path, const TunnelCheck& check,
                                             std::string_view name) {
    auto rows = list_checks(database_path);
    if (!rows) return fail(rows.error());
    std::vector<TunnelCheck> users;
    for (const StoredCheck& row : *rows) {
        // The monitor's own row may still be stored and must not count as another user, or its
        // interface would be kept.
        if (row.check_id == check.id) continue;
        auto definition = parse_check_definition(row.check_json);
        if (!definition) continue;
        const auto* other = std::get_if<TunnelCheck>(&definition->payload);
        // The name arrives trimmed, so the stored one is trimmed too: " wg1 " and "wg1" are the
        // same interface.
        if (other && other->auto_create_interface && other->interface && trim(*other->interface) == name)
            users.push_back(*other);
    }
    return users;
}

std::optional<std::string> local_inner_address(const TunnelCheck& check) {
    auto cidr = resolve_managed_inner_cidr(check);
    if (!cidr) return std::nullopt;
    // Without a slash, find gives npos and substr takes the whole text. The prefix length is
    // dropped, so the same address with /30 and /24 compares equal.
    return std::string(trim(std::string_view(*cidr).substr(0, cidr->find('/'))));
}

// The interface stays for other monitors: what this monitor put on it, its inner address, goes,
// unless one of them uses the same address. It goes as it came (with its peer on a
// point-to-point link); an address already gone counts as removed.
Status remove_own_inner_address(const TunnelCheck& check, const std::string& interface,
                                const std::vector<TunnelCheck>& others) {
    auto cidr = resolve_managed_inner_cidr(check);
    const auto local = local_inner_address(check);
    if (!cidr || !local) return ok();
    // local holds a value here, so a monitor whose own address cannot be resolved compares unequal
    // and does not keep this one.
    for (const TunnelCheck& other : others)
        if (local_inner_address(other) == local) return ok();
    const std::string peer = check.inner_probe ? std::string(trim(*check.inner_probe)) : std::string();
    const ArgList args = is_point_to_point_protocol(check.protocol) && !peer.empty()
                             ? ArgList{"address", "del", *local, "peer", peer, "dev", interface}
                             : ArgList{"address", "del", *cidr, "dev", interface};
    auto removed = run_ip_teardown_command(args);
    if (removed || contains_any(removed.error(), {"Cannot assign requested address", "Cannot find device"})) return ok();
    return fail("failed to remove inner address " + *local + " from tunnel interface " + interface + ": " +
                removed.error());
}

Status remove_interface(ServiceRecord& context, const TunnelCheck& check) {
    const std::string& interface = *check.interface;
    const std::string_view name = trim(interface);
    std::vector<TunnelCheck> others;
    if (!name.empty()) {
        // A failed read of the table ends the removal: taking it for an empty list could delete an
        // interface others still use.
        auto users = other_users(context.db_path, check, name);
        if (!users) return fail(users.error());
        others = std::move(*users);
    }
    // A name the kernel cannot hold was never created; there is nothing to remove. One an earlier
    // version let in (a blank of another script) may have been.
    if (!is_kernel_interface_name(interface)) return ok();
    auto facts = read_link_facts(interface);
    if (!facts) return fail("failed to remove tunnel interface " + interface + ": " + facts.error());
    // Gone already, or not made by this node (by hand, or by another node): nothing of it is the
    // node's to remove, not even an address.
    if (!*facts || (*facts)->alias != node_interface_alias(context.data_dir)) return ok();
    if (!others.empty()) return remove_own_inner_address(check, interface, others);
    auto removed = run_ip_teardown_command({"link", "delete", "dev", interface});
    // The link may vanish between read_link_facts and the delete, so not finding it is a success
    // here as well.
    if (removed || contains_any(removed.error(), {"Cannot find device", "does not exist"})) return ok();
    return fail("failed to remove tunnel interface " + interface + ": " + removed.error());
}

Status forget_counters(ServiceRecord& context, const std::string& check_id) {
    // The lock is held until the function returns, so no other holder can change the state between
    // the erase and the save. An id without counters erases nothing, but the state is still
    // written.
    auto runtime = context.runtime.lock();
    if (!runtime) return fail("failed to lock runtime state");
    PersistedState& persisted = (*runtime)->persisted;
    persisted.tunnel_counters.erase(check_id);
    return save_persisted_state(context.state_path, persisted);
}

// An absent field becomes null instead of being left out, so the identity has the same keys for
// every check.
template <class T>
nlohmann::json optional_json(const std::optional<T>& field) {
    return field ? nlohmann::json(*field) : nlohmann::json(nullptr);
}

}  // namespace

// Keys and the password go in as stored, so the result is as secret as the check itself and does
// not belong in a log. A setting not listed, such as inner_probe, makes no difference to it.
nlohmann::json tunnel_identity_json(const TunnelCheck& c) {
    return nlohmann::json{
        {"protocol", std::string(enum_json_text(c.protocol))},
        {"interface", optional_json(c.interface)},
        {"auto_create_interface", c.auto_create_interface},
        {"outer_remote", optional_json(c.outer_remote)},
        {"local_outer", optional_json(c.local_outer)},
        {"source_interface", optional_json(c.source_interface)},
        {"inner_local_cidr", optional_json(c.inner_local_cidr)},
        {"tunnel_key", optional_json(c.tunnel_key)},
        {"tun_transport", optional_json(c.tun_transport)},
        {"transport_port", optional_json(c.transport_port)},
        {"listen_port", optional_json(c.listen_port)},
        {"l2tp_tunnel_id", optional_json(c.l2tp_tunnel_id)},
        {"l2tp_peer_tunnel_id", optional_json(c.l2tp_peer_tunnel_id)},
        {"l2tp_session_id", optional_json(c.l2tp_session_id)},
        {"l2tp_peer_session_id", optional_json(c.l2tp_peer_session_id)},
        {"l2tp_encapsulation", optional_json(c.l2tp_encapsulation)},
        {"wireguard_private_key", optional_json(c.wireguard_private_key)},
        {"wireguard_peer_public_key", optional_json(c.wireguard_peer_public_key)},
        {"wireguard_preshared_key", optional_json(c.wireguard_preshared_key)},
        {"wireguard_allowed_ips", optional_json(c.wireguard_allowed_ips)},
        {"ssh_username", optional_json(c.ssh_username)},
        {"ssh_password", optional_json(c.ssh_password)},
        {"ssh_private_key", optional_json(c.ssh_private_key)},
    };
}

// A configured inner address wins over the one worked out from the probed address. With neither
// set the result is empty, and remove_esp_objects then deletes nothing.
std::optional<std::string> resolve_local_inner_address(const TunnelCheck& check) {
    if (auto configured = configured_inner_cidr(check)) return normalize_ip_address(*configured);
    if (!check.inner_probe) return std::nullopt;
    return inner_partner_address(*check.inner_probe);
}

Status teardown_tunnel_monitor(ServiceRecord& context, const TunnelCheck& check) {
    if (check.protocol == TunnelProtocol::esp) remove_esp_objects(check);
    // Deleting the session takes its interface along, so remove_interface below may find no link
    // and report success. The ownership test has to come first, while the link and its alias can
    // still be read.
    if (check.protocol == TunnelProtocol::l2tp && !interface_made_elsewhere(context, check)) remove_l2tp_objects(check);
    if (check.protocol == TunnelProtocol::encap)
        if (auto removed = remove_gue_port(check); !removed) return removed;
    if (check.auto_create_interface && check.interface)
        if (auto removed = remove_interface(context, check); !removed) return removed;
    return forget_counters(context, check.id);
}

}  // namespace castellavor
