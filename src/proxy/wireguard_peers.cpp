/*
 * Asks the `wg` tool for an interface's handshake times and peer endpoints, turns both texts into
 * maps keyed by peer, and picks one peer from them. Inspection runs the two listings one after the
 * other and gives up at the first that fails. The maps then go to the selection rule, which runs
 * no program itself. A chosen peer's status is joined from both maps, so a peer present in only
 * one of them still gives a result.
 */
#include "proxy/wireguard_peers.hpp"

#include "util/process.hpp"
#include "util/text.hpp"

#include <vector>

namespace castellavor {
namespace {

// The first two whitespace-separated tokens of each line; lines without a token are skipped.
template <class Visit>
void for_each_listing_line(std::string_view output, Visit visit) {
    // A last line without a newline is still read: `find` gives npos, `substr` takes the rest, and
    // the emptied remainder ends the loop.
    while (!output.empty()) {
        const std::size_t feed = output.find('\n');
        std::string_view line = output.substr(0, feed);
        output = feed == std::string_view::npos ? std::string_view() : output.substr(feed + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        std::vector<std::string_view> tokens;
        std::size_t at = 0;
        // Stops at two tokens, so further columns are ignored. When the first token runs to the
        // end of the line, `at` becomes npos and the next search finds nothing.
        while (tokens.size() < 2) {
            at = line.find_first_not_of(" \t\v\f\r", at);
            if (at == std::string_view::npos) break;
            const std::size_t end = line.find_first_of(" \t\v\f\r", at);
            tokens.push_back(line.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
            at = end;
        }
        if (tokens.empty()) continue;
        visit(trim(tokens[0]), tokens.size() > 1 ? trim(tokens[1]) : std::string_view());
    }
}

WireGuardPeerStatus status_for(const std::string& peer, const std::map<std::string, uint64_t>& handshakes,
                               const std::map<std::string, std::string>& endpoints) {
    WireGuardPeerStatus status;
    status.peer = peer;
    if (auto found = handshakes.find(peer); found != handshakes.end() && found->second != 0)
        status.latest_handshake_unix = found->second;
    if (auto found = endpoints.find(peer); found != endpoints.end()) status.endpoint = found->second;
    return status;
}

}  // namespace

std::map<std::string, uint64_t> read_handshake_listing(std::string_view output) {
    std::map<std::string, uint64_t> handshakes;
    for_each_listing_line(output, [&](std::string_view peer, std::string_view value) {
        uint64_t seconds = 0;
        // A missing or malformed number keeps the peer in the map, so it can still be selected,
        // only without a handshake time.
        if (!parse_unsigned_decimal(value, seconds)) seconds = 0;
        handshakes[std::string(peer)] = seconds;
    });
    return handshakes;
}

std::map<std::string, std::string> read_endpoint_listing(std::string_view output) {
    std::map<std::string, std::string> endpoints;
    for_each_listing_line(output, [&](std::string_view peer, std::string_view value) {
        // A line without an endpoint adds no entry and does not erase one from an earlier line.
        if (!value.empty()) endpoints[std::string(peer)] = std::string(value);
    });
    return endpoints;
}

Result<WireGuardPeerStatus> select_wireguard_peer(const std::map<std::string, uint64_t>& handshakes,
                                                  const std::map<std::string, std::string>& endpoints,
                                                  const std::optional<std::string>& filter) {
    if (filter) {
        // The filter is a plain substring of the key or the endpoint. The first hit in key order
        // wins, even when a later match has a newer handshake.
        for (const auto& [peer, endpoint] : endpoints)
            if (peer.find(*filter) != std::string::npos || endpoint.find(*filter) != std::string::npos)
                return status_for(peer, handshakes, endpoints);
        // Finds peers that the endpoint listing lacks.
        for (const auto& [peer, seconds] : handshakes)
            if (peer.find(*filter) != std::string::npos) return status_for(peer, handshakes, endpoints);
        return fail("no WireGuard peer matched the provided peer filter: " + *filter);
    }
    if (!handshakes.empty()) {
        auto newest = handshakes.begin();
        // With A=50, B=90 and C=90 the loop ends on C. When all are 0 the last key is chosen.
        for (auto entry = handshakes.begin(); entry != handshakes.end(); ++entry)
            if (entry->second >= newest->second) newest = entry;  // a tie goes to the later key
        return status_for(newest->first, handshakes, endpoints);
    }
    // With no handshake lines at all, a lone endpoint is the one choice that needs no guess.
    if (endpoints.size() == 1) return status_for(endpoints.begin()->first, handshakes, endpoints);
    return fail("WireGuard peer selection is ambiguous; set a peer filter or handshake age target");
}

Result<WireGuardPeerStatus> inspect_wireguard_peer(const V2raySimulationCheck& check) {
    if (!check.wireguard_interface) return fail("WireGuard interface is required for peer inspection");
    const std::string& interface = *check.wireguard_interface;
    // wg takes the interface as an operand without "--"; a name that reads as an option is refused.
    if (interface.starts_with('-')) return fail("failed to inspect WireGuard handshakes: invalid interface " + interface);
    auto handshakes = run_program_output("wg", {"show", interface, "latest-handshakes"});
    if (!handshakes) return fail("failed to inspect WireGuard handshakes: " + handshakes.error());
    auto endpoints = run_program_output("wg", {"show", interface, "endpoints"});
    if (!endpoints) return fail("failed to inspect WireGuard endpoints: " + endpoints.error());
    return select_wireguard_peer(read_handshake_listing(*handshakes), read_endpoint_listing(*endpoints),
                                 check.wireguard_peer);
}

}  // namespace castellavor
