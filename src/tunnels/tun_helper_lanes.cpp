/*
 * Produces lanes that have passed their proof, either accepted by a LaneGate or dialled by
 * connect_proven_lane. A gate is bound once, then next_lane loops: it drops late connections,
 * polls the listener with the waiting ones, advances the proofs that have input and only then
 * accepts newcomers. Connections still waiting stay in the gate between calls. Both routes report
 * refusals to a ProofFailureLog that the caller passes in and reset it when a lane is proven.
 */
#include "tunnels/tun_helper_lanes.hpp"

#include "tunnels/port_listeners.hpp"
#include "util/process.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <ostream>

namespace castellavor {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kListenBacklog = 128;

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

// Reads the current flags first so that only O_NONBLOCK changes and the descriptor's other status
// flags survive.
Status set_blocking(int fd, bool blocking) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK) != 0)
        return fail(os_error_text(errno));
    return ok();
}

uint16_t address_port(const ProbeAddress& address) {
    if (address.is_ipv6()) return ntohs(reinterpret_cast<const sockaddr_in6*>(&address.storage)->sin6_port);
    return ntohs(reinterpret_cast<const sockaddr_in*>(&address.storage)->sin_port);
}

// The owner's listeners at the target's port while nobody else listens there; else why not.
Result<std::vector<uint64_t>> owner_alone_listening(const TunHelperTarget& target) {
    const uint16_t port = address_port(target.address);
    const std::string where = probe_address_text(target.address);
    // Needs target.owner to be set; connect_proven_lane checks that before each call. A failed
    // lookup counts as a refusal, not as permission.
    auto listeners = port_listeners("/proc", *target.owner, port);
    if (!listeners) return fail(where + " is not the forward of process " + std::to_string(*target.owner) + ": " +
                                listeners.error());
    if (!listeners->only_holder())
        return fail(where + " is not the forward of process " + std::to_string(*target.owner) + ": " +
                    (listeners->others > 0 ? "another program listens there" : "it does not listen there"));
    // The caller compares this list with a second one taken after connecting, so it must identify
    // the listeners and not just count them.
    return std::move(listeners->held);
}

}  // namespace

void ProofFailureLog::failed(const std::string& what) {
    if (logged_) {
        ++more_;
        return;
    }
    logged_ = true;
    log_ << kLaneRefusedLine << what << std::endl;
}

void ProofFailureLog::proven() {
    // The logged refusal is not in more_, hence the added one: one logged and two counted refusals
    // read "after 3 refused".
    if (logged_) log_ << kLaneProvenLine << " after " << more_ + 1 << " refused" << std::endl;
    logged_ = false;
    more_ = 0;
}

Result<LaneGate> LaneGate::bind(const ProbeAddress& address, std::string accept_from, std::vector<pid_t> owners,
                                std::string key) {
    LaneGate gate;
    gate.address_text_ = probe_address_text(address);
    gate.accept_from_ = std::move(accept_from);
    gate.owners_ = std::move(owners);
    gate.key_ = std::move(key);
    // Non-blocking, because accept_waiting takes connections until the queue is empty and must
    // then get EAGAIN instead of hanging.
    gate.listener_.reset(::socket(address.family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    const int yes = 1;
    if (!gate.listener_.valid() || ::setsockopt(gate.listener_.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) != 0 ||
        ::bind(gate.listener_.get(), address.raw(), address.length) != 0 ||
        ::listen(gate.listener_.get(), kListenBacklog) != 0) {
        // Takes the error text before the message is put together, as later calls may change
        // errno. The condition stops at the first call that fails, so errno belongs to that one.
        const std::string cause = os_error_text(errno);
        return fail("failed to bind tunnel helper listener on " + gate.address_text_ + ": " + cause);
    }
    return gate;
}

Status LaneGate::accept_waiting() {
    for (;;) {
        ProbeAddress peer;
        // accept4 reads this as the room available and overwrites it with the peer address's real
        // length.
        peer.length = sizeof peer.storage;
        UniqueFd lane(::accept4(listener_.get(), reinterpret_cast<sockaddr*>(&peer.storage), &peer.length,
                                SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (!lane.valid()) {
            const int error = errno;
            // An empty queue is the normal way out of the loop.
            if (error == EAGAIN || error == EWOULDBLOCK) return ok();
            if (is_passing_accept_error(error)) continue;
            return fail("failed to accept tunnel helper connection on " + address_text_ + ": " + os_error_text(error));
        }
        // Connections from anywhere else, or of anybody but the owner, are closed unseen.
        if (peer_ip_text(peer) != accept_from_ || !made_by_owner(lane.get(), peer)) continue;
        auto proof = ListenerProof::start(lane.get(), key_);
        if (!proof) continue;
        // Newcomers are appended, so the front is the oldest. With 16 waiting, the first is closed
        // and the new one becomes the sixteenth; nothing is logged for the one that went.
        if (waiting_.size() == kMaxWaitingLanes) waiting_.erase(waiting_.begin());
        waiting_.push_back(Waiting{std::move(lane), std::move(*proof), Clock::now() + kLaneProofDeadline,
                                   probe_address_text(peer)});
    }
}

bool LaneGate::made_by_owner(int lane, const ProbeAddress& peer) const {
    if (owners_.empty()) return true;
    // The address this host's end of the connection has. The owner holds the opposite end, so the
    // lookup below passes the peer's address first and this one second.
    ProbeAddress own;
    own.length = sizeof own.storage;
    if (::getsockname(lane, reinterpret_cast<sockaddr*>(&own.storage), &own.length) != 0) return false;
    return std::ranges::any_of(owners_, [&](pid_t owner) {
        auto made = holds_connection("/proc", owner, peer, own);
        // A lookup that fails counts as not made by that owner, so the connection is refused
        // unless another owner matches.
        return made && *made;
    });
}

std::optional<UniqueFd> LaneGate::advance(std::size_t index, ProofFailureLog& failures) {
    Waiting& waiting = waiting_[index];
    const ListenerProof::Step step = waiting.proof.advance();
    if (step == ListenerProof::Step::waiting) return std::nullopt;
    // The erase below invalidates the reference, so the lane, the peer text and the failure text
    // are all taken out first. From here on, returning without the lane closes it.
    UniqueFd lane = std::move(waiting.lane);
    const std::string peer = waiting.peer;
    const std::string failure = waiting.proof.failure();
    waiting_.erase(waiting_.begin() + static_cast<std::ptrdiff_t>(index));
    if (step == ListenerProof::Step::failed) failures.failed(failure + " (from " + peer + ")");
    if (step != ListenerProof::Step::proven) return std::nullopt;
    // The lane was accepted non-blocking for the polling here, while the caller is promised a
    // blocking one. If the switch fails, the lane is closed and the log's wait goes on.
    if (!set_blocking(lane.get(), true)) return std::nullopt;
    failures.proven();
    return lane;
}

void LaneGate::drop_late(ProofFailureLog& failures) {
    const auto now = Clock::now();
    std::erase_if(waiting_, [&](const Waiting& waiting) {
        // A deadline equal to now already counts as late, which fits next_lane waking at the
        // earliest deadline.
        if (waiting.deadline > now) return false;
        failures.failed(waiting.proof.late_failure() + " (from " + waiting.peer + ")");
        return true;
    });
}

Result<UniqueFd> LaneGate::next_lane(ProofFailureLog& failures) {
    for (;;) {
        drop_late(failures);
        // Slot 0 is the listener and slot i is waiting_[i - 1]. That mapping holds only while
        // waiting_ is unchanged apart from removals made from the back.
        std::vector<pollfd> watched{{listener_.get(), POLLIN, 0}};
        auto wake = Clock::now() + kLaneProofDeadline;
        for (const Waiting& waiting : waiting_) {
            watched.push_back({waiting.lane.get(), POLLIN, 0});
            wake = std::min(wake, waiting.deadline);
        }
        // Rounds up: with 0.4 ms left, rounding down would give poll a time-out of 0 and spin
        // until the deadline. The clamp to 0 below matters too, since a negative time-out makes
        // poll wait without end.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(wake - Clock::now());
        const int ready = ::poll(watched.data(), watched.size(), static_cast<int>(std::max<int64_t>(left.count(), 0)));
        if (ready < 0 && errno != EINTR) return fail("failed to accept tunnel helper connection on " + address_text_ +
                                                     ": " + os_error_text(errno));
        // After a time-out or a signal, the loop starts again so that drop_late can remove what
        // has expired.
        if (ready <= 0) continue;
        // From the last, so that a removal leaves the indexes still to visit as they were.
        for (std::size_t i = watched.size() - 1; i >= 1; --i)
            if (watched[i].revents != 0)
                if (auto lane = advance(i - 1, failures)) return std::move(*lane);
        // Comes after the proofs, because accept_waiting may evict the front entry and shift the
        // indexes that the loop above relies on.
        if (watched[0].revents != 0)
            if (auto accepted = accept_waiting(); !accepted) return fail(accepted.error());
    }
}

std::optional<UniqueFd> connect_proven_lane(const TunHelperTarget& target, const std::string& key,
                                            ProofFailureLog& failures) {
    std::optional<std::vector<uint64_t>> owned;
    if (target.owner) {
        auto alone = owner_alone_listening(target);
        if (!alone) {
            failures.failed(alone.error());
            return std::nullopt;
        }
        owned = std::move(*alone);
    }
    const ProbeAddress& address = target.address;
    UniqueFd lane(::socket(address.family(), SOCK_STREAM | SOCK_CLOEXEC, 0));
    // A failed connect is not logged: the far end may simply not be up yet, and the caller gets
    // nothing.
    if (!lane.valid() || ::connect(lane.get(), address.raw(), address.length) != 0) return std::nullopt;
    // The same listener before and after: the connection reached it and no other.
    if (owned) {
        auto alone = owner_alone_listening(target);
        // Compares the listeners themselves, so an owner that closed its listener and opened
        // another in between is refused as well.
        if (!alone || *alone != *owned) {
            failures.failed(alone ? probe_address_text(address) + " changed hands while the lane was made" : alone.error());
            return std::nullopt;
        }
    }
    if (auto proven = prove_dialer_lane(lane.get(), key); !proven) {
        // A far end that closes early is dropped without a log entry; other proof errors are
        // recorded as refusals.
        if (!is_lane_closed_early(proven.error())) failures.failed(proven.error());
        return std::nullopt;
    }
    failures.proven();
    return lane;
}

}  // namespace castellavor
