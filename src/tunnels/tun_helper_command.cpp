/*
 * Runs one end of a tunnel between a TUN device and its lanes, carried over TCP or UDP. Arguments,
 * key and endpoints are settled first, then the sockets are opened, then the device is attached
 * and brought up. TCP then loops in connect or listen mode: gather a full set of lanes, relay
 * until the run ends, and gather again if the loss is one that a reconnect can mend. UDP has a
 * single socket and hands it to its own lane function. The device stays attached across TCP relay
 * runs, so only the lanes are replaced.
 */
#include "tunnels/tun_helper_command.hpp"

#include "tunnels/tun_helper_lanes.hpp"
#include "tunnels/tun_helper_options.hpp"
#include "tunnels/tun_helper_relay.hpp"
#include "tunnels/tun_helper_udp.hpp"
#include "tunnels/tunnel_process.hpp"
#include "util/process.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <iostream>
#include <optional>
#include <thread>

namespace castellavor {
namespace {

constexpr uint64_t kLaneReceiveTimeoutMs = 250;
constexpr uint64_t kLaneSendTimeoutMs = 5000;

// Short receive time-outs let a lane's worker see the end of a relay run.
Status configure_lane(int fd, TunStreamProfile profile) {
    // The option is written for both profiles, so a profile other than interactive sets
    // TCP_NODELAY to 0 explicitly.
    const int no_delay = profile == TunStreamProfile::interactive ? 1 : 0;
    Status configured = ok();
    if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &no_delay, sizeof no_delay) != 0)
        configured = fail(os_error_text(errno));
    // Each step runs only if those before it succeeded, so the error reported is that of the first
    // failure.
    if (configured) configured = set_read_timeout(fd, kLaneReceiveTimeoutMs);
    if (configured) configured = set_write_timeout(fd, kLaneSendTimeoutMs);
    if (!configured) return fail("failed to configure tunnel helper stream: " + configured.error());
    return ok();
}

// One proven lane per target, in order; a lane that cannot be made or proven starts the whole set
// again. Only a lane that cannot be configured ends it with an error.
Result<std::vector<UniqueFd>> connect_lanes(const std::vector<TunHelperTarget>& targets, const std::string& key,
                                            TunStreamProfile profile, const TunHelperDelays& delays,
                                            ProofFailureLog& failures) {
    for (;;) {
        // Declared inside the loop, so a failed attempt drops the lanes it had already made and
        // the next one starts at the first target.
        std::vector<UniqueFd> lanes;
        for (const TunHelperTarget& target : targets) {
            auto lane = connect_proven_lane(target, key, failures);
            if (!lane) break;
            if (auto configured = configure_lane(lane->get(), profile); !configured) return fail(configured.error());
            lanes.push_back(std::move(*lane));
        }
        // A break above leaves the set short: with three targets and a failure on the second, one
        // lane is held, 1 differs from 3, and the loop pauses and retries.
        if (lanes.size() == targets.size()) return lanes;
        std::this_thread::sleep_for(delays.connect_retry);
    }
}

// After a relay run: nothing to go on (after the pause a lost connection asks for), or the
// error that ends the command.
std::optional<std::string> relay_ending(const Status& relayed, std::chrono::milliseconds pause) {
    if (relayed) return std::nullopt;
    // An error without the reconnect marker is final and goes back to the caller without a pause.
    if (!has_reconnect_marker(relayed.error())) return relayed.error();
    std::this_thread::sleep_for(pause);
    return std::nullopt;
}

Status run_connect_mode(int tun_fd, const TunHelperOptions& options, const std::vector<TunHelperTarget>& targets,
                        const std::string& key, const TunHelperDelays& delays, ProofFailureLog& failures) {
    for (;;) {
        auto lanes = connect_lanes(targets, key, options.stream_profile, delays, failures);
        if (!lanes) return fail(lanes.error());
        // The relay takes over the lanes, so each pass has to connect a new set.
        if (auto ending = relay_ending(run_tun_helper_relay(tun_fd, std::move(*lanes)), delays.reconnect))
            return fail(*ending);
    }
}

Status run_listen_mode(int tun_fd, const TunHelperOptions& options, LaneGate& gate, const TunHelperDelays& delays,
                       ProofFailureLog& failures) {
    for (;;) {
        std::vector<UniqueFd> lanes;
        // Lanes already accepted are kept while the rest are awaited; the relay starts only with
        // the full count. Unlike in connect mode, an error from the gate ends the command.
        while (lanes.size() < options.lanes) {
            auto lane = gate.next_lane(failures);
            if (!lane) return fail(lane.error());
            if (auto configured = configure_lane(lane->get(), options.stream_profile); !configured)
                return fail(configured.error());
            lanes.push_back(std::move(*lane));
        }
        if (auto ending = relay_ending(run_tun_helper_relay(tun_fd, std::move(lanes)), delays.reaccept))
            return fail(*ending);
    }
}

// What the helper listens or sends on.
struct LaneSockets {
    // Stays empty for TCP in connect mode, which opens its connections later, inside its loop.
    std::optional<LaneGate> gate;  // TCP, listen mode
    UniqueFd datagrams;            // UDP, either mode
};

Result<LaneSockets> open_lane_sockets(const TunHelperOptions& options, const TunHelperEndpoints& endpoints,
                                      const std::string& key) {
    LaneSockets sockets;
    if (options.carrier == TunCarrier::udp) {
        // UDP uses one lane, so only the first connect target counts, and the source port applies
        // only when connecting.
        auto socket = endpoints.listen ? bind_udp_lane(*endpoints.listen)
                                       : connect_udp_lane(endpoints.connect.front().address, options.source_port);
        if (!socket) return fail(socket.error());
        sockets.datagrams = std::move(*socket);
    } else if (endpoints.listen) {
        // Listen mode needs accept_from to be set, since it is dereferenced here and again for the
        // UDP listen lane.
        auto gate = LaneGate::bind(*endpoints.listen, *options.accept_from, options.accept_owners, key);
        if (!gate) return fail(gate.error());
        sockets.gate.emplace(std::move(*gate));
    }
    return sockets;
}

}  // namespace

Status run_tun_helper_with(const std::vector<std::string>& args, const TunHelperSystem& system) {
    auto options = parse_tun_helper_options(args);
    if (!options) return fail(options.error());
    // Read after the options are parsed, so bad arguments fail without waiting on standard input.
    auto key = system.lane_key ? Result<std::string>(*system.lane_key) : read_lane_key(STDIN_FILENO);
    if (!key) return fail(key.error());
    auto endpoints = resolve_tun_helper_endpoints(*options);
    if (!endpoints) return fail(endpoints.error());
    // The sockets before the device: a port another account took ends the helper, with the
    // reason, before any interface appears.
    auto sockets = open_lane_sockets(*options, *endpoints, *key);
    if (!sockets) return fail(sockets.error());
    auto device = attach_tun_interface(options->interface, system.device_path);
    if (!device) return fail(device.error());
    if (auto up = bring_interface_up(options->interface); !up) return up;
    ProofFailureLog failures(std::cerr);
    if (options->carrier == TunCarrier::udp) {
        if (endpoints->listen)
            return run_udp_listen_lane(device->get(), sockets->datagrams.get(), *options->accept_from, *key, failures);
        return run_udp_connect_lane(device->get(), sockets->datagrams.get(), *key, system.delays.connect_retry, failures);
    }
    // The gate also tells the TCP modes apart: it is set only when listening.
    if (sockets->gate) return run_listen_mode(device->get(), *options, *sockets->gate, system.delays, failures);
    return run_connect_mode(device->get(), *options, endpoints->connect, *key, system.delays, failures);
}

Status run_tun_helper(const std::vector<std::string>& args) { return run_tun_helper_with(args, TunHelperSystem{}); }

}  // namespace castellavor
