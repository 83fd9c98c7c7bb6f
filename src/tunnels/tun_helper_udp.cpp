/*
 * Relays packets between a TUN device and one UDP socket in a single thread, which is why the lane
 * classes hold no locks. One loop waits on both descriptors and hands datagrams and packets to a
 * listener or dialer lane. A lane opens with four datagrams: the dialer's hello, the listener's
 * challenge, the dialer's proof and the listener's answer; both ends then hold a session that
 * seals packets and opens datagrams. When a new session replaces the current one, the old one is
 * kept as the previous, for receiving only. Lane failures go to a shared log and the loop goes on;
 * a failure of the device or of the wait ends it.
 */
#include "tunnels/tun_helper_udp.hpp"

#include "tunnels/lane_datagrams.hpp"
#include "tunnels/tun_helper_frame.hpp"
#include "tunnels/tun_helper_options.hpp"
#include "util/digest.hpp"
#include "util/process.hpp"
#include "util/random.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <map>

namespace castellavor {
namespace {

using Clock = std::chrono::steady_clock;

// A dialer that heard nothing proven from the listener for this long opens the lane again: the
// listener may have started anew, and its lanes with it.
constexpr auto kQuietBeforeReopening = std::chrono::seconds(1);
// UDP's 16-bit length field keeps a payload below this size, so a datagram is not cut short on
// receipt.
constexpr std::size_t kDatagramBufferBytes = 65536;
// Datagrams or packets taken in one turn before the other side gets its turn.
constexpr int kTurnBatch = 256;
constexpr std::string_view kUnprovenDatagram = "a datagram did not prove the tunnel key";
constexpr std::string_view kUnprovenFromListener = "a datagram from the lane's far end did not prove the tunnel key";
constexpr std::string_view kUnansweredChallenge = "a datagram answered no recent challenge of this end";
constexpr std::string_view kListenerWrongKey = "a datagram proved another tunnel key than this end's";

std::string lane_failure(const std::string& cause) { return "tunnel helper lane failed: " + cause; }

struct Readiness {
    bool device = false;
    bool socket = false;
};

Result<Readiness> wait_for_either(int tun_fd, int socket, std::chrono::milliseconds limit) {
    std::array<pollfd, 2> watched{{{tun_fd, POLLIN, 0}, {socket, POLLIN, 0}}};
    // A negative timeout would make poll wait without limit, hence the clamp to zero.
    const int ready = ::poll(watched.data(), watched.size(), static_cast<int>(std::max<int64_t>(limit.count(), 0)));
    if (ready < 0 && errno != EINTR) return fail(lane_failure(os_error_text(errno)));
    // A timeout and an interrupting signal look alike to the caller: neither side is ready, and
    // the loop comes round to `tick` again.
    if (ready <= 0) return Readiness{};
    // Any event bit counts, not just POLLIN: an error or hangup on the device must lead to a read,
    // which then returns the cause.
    return Readiness{watched[0].revents != 0, watched[1].revents != 0};
}

// The next packet the device holds, nothing once it holds none.
Result<std::optional<std::string_view>> read_packet(int tun_fd, std::string& buffer) {
    // The view points into `buffer` and holds until the next read. The device has to be
    // non-blocking: the caller reads until nothing is left, and a blocking read at that point
    // would stall the socket's side too.
    for (;;) {
        const ssize_t n = ::read(tun_fd, buffer.data(), buffer.size());
        if (n > 0) return std::optional<std::string_view>(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
        if (n < 0 && errno == EINTR) continue;
        if (n == 0 || errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<std::string_view>();
        return fail(lane_failure(os_error_text(errno)));
    }
}

// A device that is full drops the packet, as a network would.
void inject(int tun_fd, std::string_view packet) {
    while (::write(tun_fd, packet.data(), packet.size()) < 0 && errno == EINTR) {
    }
}

// The next datagram the socket holds, nothing once it holds none. An unreachable far end that an
// earlier send was told of is passed over: the far end may not be up yet.
std::optional<std::string_view> receive_datagram(int socket, std::string& buffer, ProbeAddress& from) {
    for (;;) {
        // recvfrom overwrites the length with the size of the sender's address, so it is set to
        // the full capacity before each attempt.
        from.length = sizeof from.storage;
        const ssize_t n = ::recvfrom(socket, buffer.data(), buffer.size(), MSG_DONTWAIT,
                                     reinterpret_cast<sockaddr*>(&from.storage), &from.length);
        if (n >= 0) return std::string_view(buffer.data(), static_cast<std::size_t>(n));
        if (errno == EINTR || errno == ECONNREFUSED) continue;
        return std::nullopt;
    }
}

// Datagrams are sent and forgotten: a lost one is the tunnel's loss, never the helper's end.
void send_datagram(int socket, std::string_view datagram, const ProbeAddress* to) {
    // The listener names the peer for each datagram; the dialer passes null, because its socket is
    // connected and the kernel already knows the destination.
    const sockaddr* address = to ? to->raw() : nullptr;
    const socklen_t length = to ? to->length : 0;
    while (::sendto(socket, datagram.data(), datagram.size(), MSG_DONTWAIT | MSG_NOSIGNAL, address, length) < 0 &&
           errno == EINTR) {
    }
}

Result<UniqueFd> udp_socket(int family) {
    UniqueFd socket(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!socket.valid()) return fail(os_error_text(errno));
    // A packet as large as the device's own goes out in fragments rather than not at all.
    if (family == AF_INET) {
        const int fragment = IP_PMTUDISC_DONT;
        (void)::setsockopt(socket.get(), IPPROTO_IP, IP_MTU_DISCOVER, &fragment, sizeof fragment);
    }
    return socket;
}

// Takes turns between the socket and the device until the device fails; `tick` runs before
// every wait and says how long the wait may last.
template <typename Lane>
Status relay_turns(Lane& lane, int tun_fd, int socket) {
    // Both buffers serve the whole run. The views handed to the lane point into them, so a lane
    // has to finish with a datagram or packet before it returns.
    std::string packets(kTunReadBufferBytes, '\0');
    std::string datagrams(kDatagramBufferBytes, '\0');
    for (;;) {
        // `tick` runs on each turn, not just after a timeout, so steady traffic cannot hold back
        // an opening that is due.
        auto ready = wait_for_either(tun_fd, socket, lane.tick(Clock::now()));
        if (!ready) return fail(ready.error());
        // With 600 datagrams queued, three turns take 256, 256 and 88, and waiting packets get
        // their chance in between. What is left over makes the next poll return at once.
        for (int taken = 0; ready->socket && taken < kTurnBatch; ++taken) {
            ProbeAddress from;
            const auto datagram = receive_datagram(socket, datagrams, from);
            if (!datagram) break;
            lane.on_datagram(*datagram, from, Clock::now());
        }
        for (int taken = 0; ready->device && taken < kTurnBatch; ++taken) {
            auto packet = read_packet(tun_fd, packets);
            if (!packet) return fail(packet.error());
            if (!*packet) break;
            lane.on_packet(**packet);
        }
    }
}

// The answering end. It keeps no timer of its own and starts nothing: a lane comes into being in
// `on_proof` alone, and until then packets from the device are dropped.
class ListenerLane {
public:
    ListenerLane(int tun_fd, int socket, std::string accept_from, std::string key, LaneChallenges challenges,
                 ProofFailureLog& failures)
        : tun_fd_(tun_fd), socket_(socket), accept_from_(std::move(accept_from)), key_(std::move(key)),
          challenges_(std::move(challenges)), failures_(failures) {}

    // Nothing here depends on time passing, so this is just an upper limit on one wait; traffic
    // ends the wait sooner.
    std::chrono::milliseconds tick(Clock::time_point) { return std::chrono::milliseconds(1000); }

    void on_packet(std::string_view packet) {
        if (current_) send_datagram(socket_, current_->session.seal(packet), &current_->peer);
    }

    void on_datagram(std::string_view datagram, const ProbeAddress& from, Clock::time_point now) {
        // Anybody else's datagrams go unseen, as anybody else's connections do.
        if (peer_ip_text(from) != accept_from_) return;
        const std::string from_text = probe_address_text(from);
        if (is_bare_ip_packet(datagram)) return refuse(kEarlierVersionFarEnd, from_text);
        // Established lanes are tried first, as the usual case. A datagram that neither session
        // opens falls through and is examined as an opening, since a dialer may open anew from the
        // same address.
        for (Lane* lane : {current_ ? &*current_ : nullptr, previous_ ? &*previous_ : nullptr}) {
            if (!lane || lane->peer_text != from_text) continue;
            if (auto packet = lane->session.open(datagram)) return inject(tun_fd_, *packet);
        }
        const auto opening = read_opening_datagram(datagram);
        if (opening && opening->kind == LaneDatagramKind::hello) {
            // A hello changes neither lane, so the current one goes on working until a proof has
            // been checked.
            const std::string challenge = challenges_.issue(opening->dialer_challenge, from_text, now);
            send_datagram(socket_, opening_datagram({LaneDatagramKind::challenge, opening->dialer_challenge, challenge, {}}),
                          &from);
            return;
        }
        if (opening && opening->kind == LaneDatagramKind::proof) return on_proof(*opening, from, from_text, now);
        refuse(kUnprovenDatagram, from_text);
    }

private:
    struct Lane {
        LaneSession session;
        ProbeAddress peer;
        std::string peer_text;
        std::string listener_challenge;
    };

    // Writes to the failure log alone; a refusal leaves the lanes as they are.
    void refuse(std::string_view what, const std::string& from_text) {
        failures_.failed(std::string(what) + " (from " + from_text + ")");
    }

    void answer(const ProbeAddress& to, const LaneOpeningDatagram& proof) {
        send_datagram(socket_,
                      opening_datagram({LaneDatagramKind::answer, proof.dialer_challenge, proof.listener_challenge,
                                        lane_proof(key_, LaneEnd::listener, proof.dialer_challenge, proof.listener_challenge)}),
                      &to);
    }

    void on_proof(const LaneOpeningDatagram& proof, const ProbeAddress& from, const std::string& from_text,
                  Clock::time_point now) {
        // The answer to the lane just opened went missing: the same answer again.
        if (current_ && current_->peer_text == from_text && current_->session.dialer_challenge() == proof.dialer_challenge &&
            current_->listener_challenge == proof.listener_challenge)
            return answer(from, proof);
        // Keeps the map from growing with each reopened lane; an entry aged exactly the deadline
        // still stays.
        std::erase_if(opened_, [&](const auto& entry) { return now - entry.second > kLaneProofDeadline; });
        // The challenge must have been issued for this dialer challenge and this address, and a
        // dialer challenge still listed in `opened_` cannot open a second lane, so a repeated old
        // proof does not displace the current one.
        if (!challenges_.issued_lately(proof.listener_challenge, proof.dialer_challenge, from_text, now) ||
            opened_.contains(proof.dialer_challenge))
            return refuse(kUnansweredChallenge, from_text);
        // The comparison takes the same time wherever the first difference lies, so its duration
        // tells nothing about the expected proof.
        if (!constant_time_equals(proof.proof,
                                  lane_proof(key_, LaneEnd::dialer, proof.dialer_challenge, proof.listener_challenge))) {
            // Sent once the challenge has matched, so the dialer can give up with a reason instead
            // of repeating its proof until the deadline.
            send_datagram(socket_,
                          opening_datagram({LaneDatagramKind::refused, proof.dialer_challenge, proof.listener_challenge, {}}),
                          &from);
            return refuse(kListenerWrongKey, from_text);
        }
        opened_[proof.dialer_challenge] = now;
        // The lane it replaces still takes what was on its way.
        previous_ = std::move(current_);
        // A moved-from optional still counts as filled, so this step must follow the move
        // directly. With lanes A, B and C opened in turn, B is now the previous one and A is gone.
        current_.emplace(Lane{LaneSession(key_, LaneEnd::listener, proof.dialer_challenge, proof.listener_challenge),
                              from, from_text, proof.listener_challenge});
        // The new lane is in place before the answer leaves, so the dialer's first sealed packets
        // find a session that can open them.
        answer(from, proof);
        failures_.proven();
    }

    int tun_fd_;
    int socket_;
    std::string accept_from_;
    std::string key_;
    LaneChallenges challenges_;
    ProofFailureLog& failures_;
    std::optional<Lane> current_;
    std::optional<Lane> previous_;
    std::map<std::string, Clock::time_point> opened_;  // dialer challenges of lanes opened lately
};

// The opening end. `opening_` holds an attempt in progress beside `current_`, so a working lane
// carries traffic while its successor is negotiated.
class DialerLane {
public:
    DialerLane(int tun_fd, int socket, std::string key, std::chrono::milliseconds retry, ProofFailureLog& failures)
        : tun_fd_(tun_fd), socket_(socket), key_(std::move(key)), retry_(retry), failures_(failures) {}

    // Begins, repeats or gives up the opening as its time comes; how long to wait at most.
    std::chrono::milliseconds tick(Clock::time_point now) {
        // The order of the three steps counts: an expired attempt makes room for a new one, and a
        // new one is due for sending at once, so one call can do all three.
        if (opening_ && now - opening_->began >= kLaneProofDeadline) {
            // Silence before a challenge is a far end that is not up yet; after one, a late proof.
            if (!opening_->listener_challenge.empty()) failures_.failed(lane_proof_late_text());
            opening_.reset();
        }
        // If the last proven datagram came at 10.0 s, a tick at 10.9 s leaves the lane alone and
        // one at 11.0 s starts a new opening. Without a current lane, only the pause set by
        // `give_up` holds it back.
        if (!opening_ && now >= retry_after_ && (!current_ || now - last_proven_ >= kQuietBeforeReopening)) begin(now);
        if (opening_ && now >= opening_->next_send) send_opening(now);
        return retry_;
    }

    // Packets are dropped until a first lane exists. During a reopening they still go out under
    // the current session, which the listener can open if it kept its state.
    void on_packet(std::string_view packet) {
        if (current_) send_datagram(socket_, current_->seal(packet), nullptr);
    }

    // The socket is connected: every datagram comes from the listener's address and port.
    void on_datagram(std::string_view datagram, const ProbeAddress&, Clock::time_point now) {
        if (is_bare_ip_packet(datagram)) return failures_.failed(std::string(kEarlierVersionFarEnd));
        for (LaneSession* session : {current_ ? &*current_ : nullptr, previous_ ? &*previous_ : nullptr}) {
            if (!session) continue;
            if (auto packet = session->open(datagram)) {
                // Only a datagram that a session opened, or a proven answer, moves this time
                // forward; unproven traffic cannot put off a reopening.
                last_proven_ = now;
                return inject(tun_fd_, *packet);
            }
        }
        const auto opening = read_opening_datagram(datagram);
        if (!opening) return failures_.failed(std::string(kUnprovenFromListener));
        // Of another opening (an earlier one, or nobody's): passed over.
        if (!opening_ || opening->dialer_challenge != opening_->dialer_challenge) return;
        // The first challenge is kept for the whole attempt. Repeated hellos can bring several,
        // and a later, different one is dropped below. The proof goes out at once rather than at
        // the next retry.
        if (opening->kind == LaneDatagramKind::challenge && opening_->listener_challenge.empty()) {
            opening_->listener_challenge = opening->listener_challenge;
            return send_opening(now);
        }
        if (opening->listener_challenge != opening_->listener_challenge) return;
        if (opening->kind == LaneDatagramKind::answer) return on_answer(*opening, now);
        if (opening->kind == LaneDatagramKind::refused) give_up(kLaneProofRefused, now);
    }

private:
    struct Opening {
        std::string dialer_challenge;
        std::string listener_challenge;  // empty until the challenge came
        Clock::time_point began;
        Clock::time_point next_send;
    };

    void begin(Clock::time_point now) {
        auto challenge = random_bytes(kLaneChallengeBytes);
        if (!challenge) return give_up(challenge.error(), now);
        // `next_send` is set to now, so the `tick` that called this sends the hello in the same
        // pass.
        opening_.emplace(Opening{std::move(*challenge), {}, now, now});
    }

    // The hello until the challenge came, then the proof.
    void send_opening(Clock::time_point now) {
        const Opening& opening = *opening_;
        const bool challenged = !opening.listener_challenge.empty();
        // A hello carries neither a listener challenge nor a proof. Repeats within one attempt
        // keep the same dialer challenge, so a late reply to an earlier hello still matches.
        const std::string proof =
            challenged ? lane_proof(key_, LaneEnd::dialer, opening.dialer_challenge, opening.listener_challenge) : "";
        send_datagram(socket_,
                      opening_datagram({challenged ? LaneDatagramKind::proof : LaneDatagramKind::hello,
                                        opening.dialer_challenge, opening.listener_challenge, proof}),
                      nullptr);
        opening_->next_send = now + retry_;
    }

    void on_answer(const LaneOpeningDatagram& answer, Clock::time_point now) {
        const Opening& opening = *opening_;
        // The listener has to prove the key as well. The end named in the proof differs from the
        // dialer's own, so the two proofs are computed from different inputs.
        if (!constant_time_equals(answer.proof,
                                  lane_proof(key_, LaneEnd::listener, opening.dialer_challenge, opening.listener_challenge)))
            return give_up(kLaneWrongProof, now);
        previous_ = std::move(current_);
        current_.emplace(key_, LaneEnd::dialer, opening.dialer_challenge, opening.listener_challenge);
        // `opening` refers into `opening_`, so the session has to be built from it before this
        // reset.
        opening_.reset();
        last_proven_ = now;
        failures_.proven();
    }

    void give_up(std::string_view why, Clock::time_point now) {
        failures_.failed(std::string(why));
        opening_.reset();
        // With a retry of 500 ms, a refusal at 3.0 s allows the next attempt from 3.5 s on. An
        // existing lane is left untouched and keeps relaying.
        retry_after_ = now + retry_;
    }

    int tun_fd_;
    int socket_;
    std::string key_;
    std::chrono::milliseconds retry_;
    ProofFailureLog& failures_;
    std::optional<Opening> opening_;
    std::optional<LaneSession> current_;
    std::optional<LaneSession> previous_;
    // Read only while `current_` is filled, and `on_answer` sets both together, so the initial
    // value is never compared.
    Clock::time_point last_proven_{};
    Clock::time_point retry_after_{};
};

}  // namespace

Result<UniqueFd> bind_udp_lane(const ProbeAddress& address) {
    const std::string failed = "failed to bind tunnel helper listener on " + probe_address_text(address) + ": ";
    auto socket = udp_socket(address.family());
    if (!socket) return fail(failed + socket.error());
    if (::bind(socket->get(), address.raw(), address.length) != 0) return fail(failed + os_error_text(errno));
    return socket;
}

Result<UniqueFd> connect_udp_lane(const ProbeAddress& target, std::optional<uint16_t> source_port) {
    const std::string failed = "failed to connect tunnel helper lane to " + probe_address_text(target) + ": ";
    auto socket = udp_socket(target.family());
    if (!socket) return fail(failed + socket.error());
    if (source_port) {
        // The source port has to be bound before the connect, which would otherwise let the kernel
        // choose one. The port field and the address length depend on the family, which must be
        // the target's.
        ProbeAddress own;
        own.storage.ss_family = static_cast<sa_family_t>(target.family());
        if (target.is_ipv6()) {
            reinterpret_cast<sockaddr_in6*>(&own.storage)->sin6_port = htons(*source_port);
            own.length = sizeof(sockaddr_in6);
        } else {
            reinterpret_cast<sockaddr_in*>(&own.storage)->sin_port = htons(*source_port);
            own.length = sizeof(sockaddr_in);
        }
        if (::bind(socket->get(), own.raw(), own.length) != 0)
            return fail("failed to bind the tunnel helper's source port " + std::to_string(*source_port) + ": " +
                        os_error_text(errno));
    }
    // Connecting a UDP socket sends nothing; success does not mean that the listener is up.
    if (::connect(socket->get(), target.raw(), target.length) != 0) return fail(failed + os_error_text(errno));
    return socket;
}

Status run_udp_listen_lane(int tun_fd, int socket, const std::string& accept_from, const std::string& key,
                           ProofFailureLog& failures) {
    auto challenges = LaneChallenges::make();
    if (!challenges) return fail(lane_failure(challenges.error()));
    // The descriptors stay the caller's, and `failures` must outlive the run. The lane state lives
    // in this call, so a later run starts without a lane and the dialer has to open one again.
    ListenerLane lane(tun_fd, socket, accept_from, key, std::move(*challenges), failures);
    return relay_turns(lane, tun_fd, socket);
}

Status run_udp_connect_lane(int tun_fd, int socket, const std::string& key, std::chrono::milliseconds retry,
                            ProofFailureLog& failures) {
    DialerLane lane(tun_fd, socket, key, retry, failures);
    // The loop calls `tick` before its first wait, so the first hello leaves without waiting for
    // traffic.
    return relay_turns(lane, tun_fd, socket);
}

}  // namespace castellavor
