#include "tunnels/tun_helper_frame.hpp"

#include "util/process.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace castellavor {
namespace {

// The TUN reader sends a lane's frames once the device has no more packets ready, or once
// this many bytes wait for that lane: under load one send carries dozens of frames, and at
// gigabit rates a frame waits a fraction of a millisecond for it.
constexpr std::size_t kLaneBatchBytes = 64 * 1024;
// How much a lane reader takes from its socket in one call.
constexpr std::size_t kLaneReadBytes = 256 * 1024;
static_assert(kLaneReadBytes >= kTunFrameHeaderBytes + kTunMaxPacketBytes);

TunIoFailure system_failure(int error_number) { return TunIoFailure{error_number, os_error_text(error_number)}; }

bool would_block(int error_number) { return error_number == EAGAIN || error_number == EWOULDBLOCK; }

void put_frame_length(std::size_t packet_bytes, uint8_t* header) {
    header[0] = static_cast<uint8_t>(packet_bytes >> 8);
    header[1] = static_cast<uint8_t>(packet_bytes & 0xff);
}

// Waits until `fd` is ready for `events` or the run ends: true when it is ready. An error
// or hang-up on `fd` counts as ready, so that the next read or write reports it.
std::expected<bool, TunIoFailure> wait_until_ready(int fd, short events, const RelayStop& stop) {
    pollfd watched[2] = {{fd, events, 0}, {stop.event_fd(), POLLIN, 0}};
    while (stop.running()) {
        if (::poll(watched, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(system_failure(errno));
        }
        if (watched[1].revents != 0) return false;
        if (watched[0].revents != 0) return true;
    }
    return false;
}

// The whole buffer or the first error; the lane's 5 s send time-out shows here as EAGAIN.
TunWorkerOutcome send_all(int fd, std::span<const uint8_t> bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return system_failure(errno);
        }
        sent += static_cast<std::size_t>(n);
    }
    return std::nullopt;
}

// Frames waiting to go out on one lane. Each packet is read from the device straight behind
// its length bytes, so a frame is never copied.
class LaneBatch {
public:
    explicit LaneBatch(int lane_writer)
        : lane_writer_(lane_writer), bytes_(kLaneBatchBytes + kTunFrameHeaderBytes + kTunReadBufferBytes) {}

    bool full() const { return used_ >= kLaneBatchBytes; }
    // Room for the largest read the device can give, behind room for its length.
    std::span<uint8_t> packet_space() { return {bytes_.data() + used_ + kTunFrameHeaderBytes, kTunReadBufferBytes}; }
    void add_frame(std::size_t packet_bytes) {
        put_frame_length(packet_bytes, bytes_.data() + used_);
        used_ += kTunFrameHeaderBytes + packet_bytes;
    }
    TunWorkerOutcome send() {
        const std::size_t waiting = std::exchange(used_, 0);
        return waiting == 0 ? std::nullopt : send_all(lane_writer_, {bytes_.data(), waiting});
    }

private:
    int lane_writer_;
    std::vector<uint8_t> bytes_;
    std::size_t used_ = 0;
};

TunWorkerOutcome send_batches(std::vector<LaneBatch>& batches) {
    for (LaneBatch& batch : batches)
        if (auto failed = batch.send()) return failed;
    return std::nullopt;
}

// Frames from one lane, taken from the socket in large reads and handed out one by one.
class LaneFrames {
public:
    explicit LaneFrames(int lane_reader) : lane_reader_(lane_reader), bytes_(kLaneReadBytes) {}

    // The next frame's packet (empty for a frame of length 0), valid until the next call;
    // nothing once the lane or the run ended.
    std::expected<std::optional<std::span<const uint8_t>>, TunIoFailure> next(const RelayStop& stop) {
        auto header = hold(kTunFrameHeaderBytes, stop);
        if (!header) return std::unexpected(header.error());
        if (!*header) return std::nullopt;
        const uint8_t* start = bytes_.data() + begin_;
        const std::size_t length = (static_cast<std::size_t>(start[0]) << 8) | start[1];
        auto frame = hold(kTunFrameHeaderBytes + length, stop);
        if (!frame) return std::unexpected(frame.error());
        if (!*frame) return std::nullopt;
        const std::span<const uint8_t> packet(bytes_.data() + begin_ + kTunFrameHeaderBytes, length);
        begin_ += kTunFrameHeaderBytes + length;
        return packet;
    }

private:
    // True once `wanted` bytes from `begin_` on are in the buffer.
    std::expected<bool, TunIoFailure> hold(std::size_t wanted, const RelayStop& stop) {
        const std::size_t held = end_ - begin_;
        if (held >= wanted) return true;
        if (held == 0) begin_ = end_ = 0;
        if (begin_ + wanted > bytes_.size()) {  // the frame would run past the end: move it to the front
            std::memmove(bytes_.data(), bytes_.data() + begin_, held);
            begin_ = 0;
            end_ = held;
        }
        auto got = read_at_least_until_stopped(lane_reader_, {bytes_.data() + end_, bytes_.size() - end_},
                                               wanted - held, stop);
        if (!got) return std::unexpected(got.error());
        end_ += *got;
        return end_ - begin_ >= wanted;
    }

    int lane_reader_;
    std::vector<uint8_t> bytes_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
};

// One packet into the device while the run lasts; a full device is waited for, not slept on.
TunWorkerOutcome inject_packet(TunWriter& tun_writer, std::span<const uint8_t> packet, const RelayStop& stop) {
    const std::lock_guard held(tun_writer.lock);
    while (stop.running()) {
        const ssize_t n = ::write(tun_writer.fd, packet.data(), packet.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            if (!would_block(errno)) return system_failure(errno);
            if (auto ready = wait_until_ready(tun_writer.fd, POLLOUT, stop); !ready) return ready.error();
            continue;
        }
        if (static_cast<std::size_t>(n) < packet.size())
            return TunIoFailure{0, "short write while injecting tunnel packet"};
        return std::nullopt;
    }
    return std::nullopt;  // the run ended: the packet is dropped
}

}  // namespace

bool is_lost_connection(const TunIoFailure& failure) {
    switch (failure.error_number) {
        case ECONNRESET:
        case ECONNABORTED:
        case ENOTCONN:
        case EPIPE: return true;
        default: return false;
    }
}

std::size_t encode_tun_frame(std::span<const uint8_t> packet, std::span<uint8_t> frame) {
    put_frame_length(packet.size(), frame.data());
    std::memcpy(frame.data() + kTunFrameHeaderBytes, packet.data(), packet.size());
    return kTunFrameHeaderBytes + packet.size();
}

Result<UniqueFd> RelayStop::make_event() {
    UniqueFd event(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!event.valid()) return fail("failed to create tunnel helper stop event: " + os_error_text(errno));
    return event;
}

void RelayStop::stop() {
    running_.store(false);
    const uint64_t one = 1;
    // Never read back: the event stays readable and wakes every later wait as well.
    [[maybe_unused]] const ssize_t written = ::write(event_.get(), &one, sizeof one);
}

std::expected<std::size_t, TunIoFailure> read_at_least_until_stopped(int fd, std::span<uint8_t> buffer,
                                                                     std::size_t minimum, const RelayStop& stop) {
    std::size_t filled = 0;
    while (filled < minimum) {
        if (!stop.running()) return filled;
        const ssize_t n = ::recv(fd, buffer.data() + filled, buffer.size() - filled, 0);
        if (n < 0) {
            if (errno == EINTR || would_block(errno)) continue;
            return std::unexpected(system_failure(errno));
        }
        if (n == 0) return filled;
        filled += static_cast<std::size_t>(n);
    }
    return filled;
}

TunWorkerOutcome pump_tun_to_streams(int tun_reader, const std::vector<int>& lane_writers, const RelayStop& stop) {
    std::vector<LaneBatch> batches;
    batches.reserve(lane_writers.size());
    for (int lane_writer : lane_writers) batches.emplace_back(lane_writer);
    uint64_t packet_counter = 0;
    while (stop.running()) {
        auto ready = wait_until_ready(tun_reader, POLLIN, stop);
        if (!ready) return ready.error();
        if (!*ready) break;
        // Every packet the device holds now; the batches go out once it is empty.
        while (stop.running()) {
            LaneBatch& batch = batches[packet_counter % batches.size()];
            if (batch.full())
                if (auto failed = send_batches(batches)) return failed;
            const std::span<uint8_t> space = batch.packet_space();
            const ssize_t n = ::read(tun_reader, space.data(), space.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && !would_block(errno)) return system_failure(errno);
            if (n <= 0) break;
            const auto length = static_cast<std::size_t>(n);
            if (length > kTunMaxPacketBytes) return TunIoFailure{0, "tunnel packet exceeded 65535 bytes"};
            batch.add_frame(length);
            ++packet_counter;
        }
        if (auto failed = send_batches(batches)) return failed;
    }
    return std::nullopt;
}

TunWorkerOutcome pump_stream_to_tun(int lane_reader, TunWriter& tun_writer, const RelayStop& stop) {
    LaneFrames frames(lane_reader);
    while (stop.running()) {
        auto packet = frames.next(stop);
        if (!packet) return packet.error();
        if (!*packet) break;
        if ((*packet)->empty()) continue;  // a sender never makes one; skipping keeps the stream in step
        if (auto failed = inject_packet(tun_writer, **packet, stop)) return failed;
    }
    return std::nullopt;
}

}  // namespace castellavor
