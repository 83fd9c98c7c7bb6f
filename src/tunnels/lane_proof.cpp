#include "tunnels/lane_proof.hpp"

#include "util/digest.hpp"
#include "util/process.hpp"
#include "util/random.hpp"
#include "util/text.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

namespace castellavor {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kDialerLabel = "dialer-proof";
constexpr std::string_view kListenerLabel = "listen-proof";
constexpr std::string_view kClosedEarly = "the lane's far end closed it before proving the lane key";
constexpr std::string_view kClosedBeforeAnswer = "the lane's far end closed it before answering this end's proof";
constexpr std::string_view kDialerDataLabel = "dialer-data";
constexpr std::string_view kListenerDataLabel = "listen-data";
// Enough of a stream for a frame's length and the part of an IP header that gives the packet's.
constexpr std::size_t kEarlierOpeningBytes = 2 + 8;

// An end that went away (closed, reset) is one that is not up, not a wrong one.
std::string socket_failure(int error_number) {
    if (error_number == ECONNRESET || error_number == EPIPE) return std::string(kClosedEarly);
    return os_error_text(error_number);
}

// The whole text or an error; never raises SIGPIPE, whatever the process does with it.
Status send_all(int fd, std::string_view bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return fail(socket_failure(n < 0 ? errno : EPIPE));
        sent += static_cast<std::size_t>(n);
    }
    return ok();
}

// Exactly `count` bytes before the deadline, and not one more: what follows belongs to the frames.
Result<std::string> receive_exactly(int fd, std::size_t count, Clock::time_point deadline) {
    std::string bytes(count, '\0');
    std::size_t filled = 0;
    while (filled < count) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return fail(lane_proof_late_text());
        pollfd readable{fd, POLLIN, 0};
        const int ready = ::poll(&readable, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno != EINTR) return fail(os_error_text(errno));
        if (ready <= 0) continue;
        const ssize_t n = ::recv(fd, bytes.data() + filled, count - filled, MSG_DONTWAIT);
        if (n == 0) return fail(std::string(kClosedEarly));
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            return fail(socket_failure(errno));
        }
        filled += static_cast<std::size_t>(n);
    }
    return bytes;
}

unsigned byte_at(std::string_view bytes, std::size_t at) { return static_cast<unsigned char>(bytes[at]); }

// The length the IP header at the start of `head` gives its packet, when there is one.
std::optional<std::size_t> ip_packet_length(std::string_view head) {
    if (head.size() < 8) return std::nullopt;
    const unsigned version = byte_at(head, 0) >> 4;
    if (version == 4 && (byte_at(head, 0) & 0x0f) >= 5) return (byte_at(head, 2) << 8) | byte_at(head, 3);
    if (version == 6) return 40 + ((byte_at(head, 4) << 8) | byte_at(head, 5));
    return std::nullopt;
}

}  // namespace

std::string lane_data_key(std::string_view key, LaneEnd end, std::string_view dialer_challenge,
                          std::string_view listener_challenge) {
    std::string message(end == LaneEnd::dialer ? kDialerDataLabel : kListenerDataLabel);
    message.append(dialer_challenge).append(listener_challenge);
    return hmac_sha256(key, message);
}

bool opens_like_earlier_stream_lane(std::string_view first_bytes) {
    if (first_bytes.size() < kEarlierOpeningBytes) return false;
    const std::size_t frame_length = (byte_at(first_bytes, 0) << 8) | byte_at(first_bytes, 1);
    return ip_packet_length(first_bytes.substr(2)) == frame_length;
}

bool is_bare_ip_packet(std::string_view datagram) { return ip_packet_length(datagram) == datagram.size(); }

std::string lane_proof(std::string_view key, LaneEnd end, std::string_view dialer_challenge,
                       std::string_view listener_challenge) {
    std::string message(end == LaneEnd::dialer ? kDialerLabel : kListenerLabel);
    message.append(dialer_challenge).append(listener_challenge);
    return hmac_sha256(key, message);
}

Result<std::string> read_lane_key(int fd) {
    const std::string refused = "tun-helper needs its lane key on standard input (64 hexadecimal digits)";
    std::string text;
    char buffer[128];
    // Up to the end of the first line or of the input; anything longer than a key is no key.
    while (text.size() <= kLaneKeyTextChars + 1 && text.find('\n') == std::string::npos) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    if (text.ends_with('\n')) text.pop_back();
    if (text.size() != kLaneKeyTextChars || !std::all_of(text.begin(), text.end(), [](char c) {
            return hex_digit_value(c) >= 0;
        }))
        return fail(refused);
    return text;
}

Status prove_dialer_lane(int fd, std::string_view key) {
    const auto deadline = Clock::now() + kLaneProofDeadline;
    auto challenge = random_bytes(kLaneChallengeBytes);
    if (!challenge) return fail(challenge.error());
    if (auto sent = send_all(fd, *challenge); !sent) return sent;
    auto theirs = receive_exactly(fd, kLaneChallengeBytes, deadline);
    if (!theirs) return fail(theirs.error());
    if (auto sent = send_all(fd, lane_proof(key, LaneEnd::dialer, *challenge, *theirs)); !sent) return sent;
    auto answer = receive_exactly(fd, kLaneProofBytes, deadline);
    if (answer && constant_time_equals(*answer, lane_proof(key, LaneEnd::listener, *challenge, *theirs))) return ok();
    // A listener that does not take the proof says so: the far end is up and holds another key.
    if (answer && *answer == kLaneProofRefusal) return fail(std::string(kLaneProofRefused));
    // An earlier version's listener sends frames, not a challenge, and never answers a proof.
    if (opens_like_earlier_stream_lane(*theirs)) return fail(std::string(kEarlierVersionFarEnd));
    if (!answer && is_lane_closed_early(answer.error())) return fail(std::string(kClosedBeforeAnswer));
    if (!answer) return fail(answer.error());
    return fail(std::string(kLaneWrongProof));
}

std::string lane_proof_late_text() {
    return "the lane's far end did not prove the lane key within " +
           std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kLaneProofDeadline).count()) + " s";
}

bool is_lane_closed_early(std::string_view failure) { return failure == kClosedEarly; }

Result<ListenerProof> ListenerProof::start(int fd, std::string key) {
    auto challenge = random_bytes(kLaneChallengeBytes);
    if (!challenge) return fail(challenge.error());
    // A new connection's send buffer always takes it whole.
    if (auto sent = send_all(fd, *challenge); !sent) return fail(sent.error());
    return ListenerProof(fd, std::move(key), std::move(*challenge));
}

std::string ListenerProof::late_failure() const {
    if (opens_like_earlier_stream_lane(received_)) return std::string(kEarlierVersionFarEnd);
    return "a connection did not prove the lane key in time";
}

ListenerProof::Step ListenerProof::fail_with(std::string failure) {
    failure_ = std::move(failure);
    return Step::failed;
}

ListenerProof::Step ListenerProof::advance() {
    constexpr std::size_t kExpected = kLaneChallengeBytes + kLaneProofBytes;
    char buffer[kExpected];
    for (;;) {
        // Never past the proof: the dialer sends nothing more before it has the answer.
        const ssize_t n = ::recv(fd_, buffer, kExpected - received_.size(), MSG_DONTWAIT);
        if (n == 0) return Step::closed;
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return Step::waiting;
            if (errno == ECONNRESET) return Step::closed;
            return fail_with(os_error_text(errno));
        }
        received_.append(buffer, static_cast<std::size_t>(n));
        if (received_.size() == kExpected) break;
    }
    const std::string_view dialer_challenge = std::string_view(received_).substr(0, kLaneChallengeBytes);
    const std::string_view proof = std::string_view(received_).substr(kLaneChallengeBytes);
    if (!constant_time_equals(proof, lane_proof(key_, LaneEnd::dialer, dialer_challenge, challenge_))) {
        if (opens_like_earlier_stream_lane(received_)) return fail_with(std::string(kEarlierVersionFarEnd));
        // Said, not only closed: the dialer then knows its proof, not the lane, was refused.
        (void)send_all(fd_, kLaneProofRefusal);
        return fail_with("a connection proved another tunnel key than this end's");
    }
    if (auto sent = send_all(fd_, lane_proof(key_, LaneEnd::listener, dialer_challenge, challenge_)); !sent)
        return is_lane_closed_early(sent.error()) ? Step::closed : fail_with(sent.error());
    return Step::proven;
}

}  // namespace castellavor
