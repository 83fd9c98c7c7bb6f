#include "tunnels/tun_helper_command.hpp"

#include "tunnels/tun_helper_options.hpp"
#include "tunnels/tun_helper_relay.hpp"
#include "tunnels/tunnel_process.hpp"
#include "util/process.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <optional>
#include <thread>

namespace castellavor {
namespace {

constexpr uint64_t kLaneReceiveTimeoutMs = 250;
constexpr uint64_t kLaneSendTimeoutMs = 5000;
constexpr int kListenBacklog = 128;

// Short receive time-outs let a lane's worker see the end of a relay run.
Status configure_lane(int fd, TunStreamProfile profile) {
    const int no_delay = profile == TunStreamProfile::interactive ? 1 : 0;
    Status configured = ok();
    if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &no_delay, sizeof no_delay) != 0)
        configured = fail(os_error_text(errno));
    if (configured) configured = set_read_timeout(fd, kLaneReceiveTimeoutMs);
    if (configured) configured = set_write_timeout(fd, kLaneSendTimeoutMs);
    if (!configured) return fail("failed to configure tunnel helper stream: " + configured.error());
    return ok();
}

// One blocking connect with no limit of its own; nothing when it failed.
std::optional<UniqueFd> connect_lane(const ProbeAddress& address) {
    UniqueFd lane(::socket(address.family(), SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!lane.valid() || ::connect(lane.get(), address.raw(), address.length) != 0) return std::nullopt;
    return lane;
}

// One lane per address, in order; a failed connect starts the whole set again. Only a lane
// that cannot be configured ends it with an error.
Result<std::vector<UniqueFd>> connect_lanes(const std::vector<ProbeAddress>& addresses, TunStreamProfile profile,
                                            const TunHelperDelays& delays) {
    for (;;) {
        std::vector<UniqueFd> lanes;
        for (const ProbeAddress& address : addresses) {
            auto lane = connect_lane(address);
            if (!lane) break;
            if (auto configured = configure_lane(lane->get(), profile); !configured) return fail(configured.error());
            lanes.push_back(std::move(*lane));
        }
        if (lanes.size() == addresses.size()) return lanes;
        std::this_thread::sleep_for(delays.connect_retry);
    }
}

// After a relay run: nothing to go on (after the pause a lost connection asks for), or the
// error that ends the command.
std::optional<std::string> relay_ending(const Status& relayed, std::chrono::milliseconds pause) {
    if (relayed) return std::nullopt;
    if (!has_reconnect_marker(relayed.error())) return relayed.error();
    std::this_thread::sleep_for(pause);
    return std::nullopt;
}

Status run_connect_mode(int tun_fd, const TunHelperOptions& options, const std::vector<ProbeAddress>& addresses,
                        const TunHelperDelays& delays) {
    for (;;) {
        auto lanes = connect_lanes(addresses, options.stream_profile, delays);
        if (!lanes) return fail(lanes.error());
        if (auto ending = relay_ending(run_tun_helper_relay(tun_fd, std::move(*lanes)), delays.reconnect))
            return fail(*ending);
    }
}

// Errors after which accept(2) is simply called again: the connection went before it was
// taken, or the network said no to it. Ending the tunnel for them would let anyone end it.
bool is_passing_accept_error(int error_number) {
    switch (error_number) {
        case EINTR:
        case ECONNABORTED:
        case EPROTO:
        case ENOPROTOOPT:
        case ENETDOWN:
        case ENETUNREACH:
        case EHOSTDOWN:
        case EHOSTUNREACH:
        case ENONET:
        case EOPNOTSUPP: return true;
        default: return false;
    }
}

class LaneListener {
public:
    static Result<LaneListener> bind(const ProbeAddress& address) {
        LaneListener listener;
        listener.address_text_ = probe_address_text(address);
        listener.fd_.reset(::socket(address.family(), SOCK_STREAM | SOCK_CLOEXEC, 0));
        const int yes = 1;
        if (!listener.fd_.valid() ||
            ::setsockopt(listener.fd_.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) != 0 ||
            ::bind(listener.fd_.get(), address.raw(), address.length) != 0 ||
            ::listen(listener.fd_.get(), kListenBacklog) != 0) {
            const std::string cause = os_error_text(errno);
            return fail("failed to bind tunnel helper listener on " + listener.address_text_ + ": " + cause);
        }
        return listener;
    }

    // The next connection from `peer_ip`; connections from anywhere else are closed unseen.
    Result<UniqueFd> accept_from(const std::string& peer_ip) {
        for (;;) {
            ProbeAddress peer;
            peer.length = sizeof peer.storage;
            UniqueFd lane(::accept4(fd_.get(), reinterpret_cast<sockaddr*>(&peer.storage), &peer.length, SOCK_CLOEXEC));
            if (!lane.valid()) {
                const int error = errno;
                if (is_passing_accept_error(error)) continue;
                return fail("failed to accept tunnel helper connection on " + address_text_ + ": " +
                            os_error_text(error));
            }
            if (peer_ip_text(peer) == peer_ip) return lane;
        }
    }

private:
    UniqueFd fd_;
    std::string address_text_;
};

Status run_listen_mode(int tun_fd, const TunHelperOptions& options, const ProbeAddress& address,
                       const TunHelperDelays& delays) {
    auto listener = LaneListener::bind(address);
    if (!listener) return fail(listener.error());
    for (;;) {
        std::vector<UniqueFd> lanes;
        while (lanes.size() < options.lanes) {
            auto lane = listener->accept_from(*options.accept_from);
            if (!lane) return fail(lane.error());
            if (auto configured = configure_lane(lane->get(), options.stream_profile); !configured)
                return fail(configured.error());
            lanes.push_back(std::move(*lane));
        }
        if (auto ending = relay_ending(run_tun_helper_relay(tun_fd, std::move(lanes)), delays.reaccept))
            return fail(*ending);
    }
}

}  // namespace

Status run_tun_helper_with(const std::vector<std::string>& args, const TunHelperSystem& system) {
    auto options = parse_tun_helper_options(args);
    if (!options) return fail(options.error());
    auto endpoints = resolve_tun_helper_endpoints(*options);
    if (!endpoints) return fail(endpoints.error());
    auto device = attach_tun_interface(options->interface, system.device_path);
    if (!device) return fail(device.error());
    if (auto up = bring_interface_up(options->interface); !up) return up;
    if (endpoints->listen) return run_listen_mode(device->get(), *options, *endpoints->listen, system.delays);
    return run_connect_mode(device->get(), *options, endpoints->connect, system.delays);
}

Status run_tun_helper(const std::vector<std::string>& args) { return run_tun_helper_with(args, TunHelperSystem{}); }

}  // namespace castellavor
