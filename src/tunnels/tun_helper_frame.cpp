#include "tunnels/tun_helper_frame.hpp"

#include "util/process.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace castellavor {
namespace {

// The TUN device is polled: an empty read or a full queue costs this much.
constexpr auto kTunPollInterval = std::chrono::milliseconds(10);

TunIoFailure system_failure(int error_number) { return TunIoFailure{error_number, os_error_text(error_number)}; }

bool is_retry(int error_number) {
    return error_number == EINTR || error_number == EAGAIN || error_number == EWOULDBLOCK;
}

// The whole frame or the first error; the lane's 5 s send time-out shows here as EAGAIN.
TunWorkerOutcome send_frame(int fd, std::span<const uint8_t> frame) {
    std::size_t sent = 0;
    while (sent < frame.size()) {
        const ssize_t n = ::send(fd, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return system_failure(errno);
        }
        sent += static_cast<std::size_t>(n);
    }
    return std::nullopt;
}

// One packet into the device while the run lasts; a full device queue is waited out.
TunWorkerOutcome inject_packet(TunWriter& tun_writer, std::span<const uint8_t> packet,
                               const std::atomic<bool>& running) {
    const std::lock_guard held(tun_writer.lock);
    while (running.load()) {
        const ssize_t n = ::write(tun_writer.fd, packet.data(), packet.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) return system_failure(errno);
            std::this_thread::sleep_for(kTunPollInterval);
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
    frame[0] = static_cast<uint8_t>(packet.size() >> 8);
    frame[1] = static_cast<uint8_t>(packet.size() & 0xff);
    std::memcpy(frame.data() + kTunFrameHeaderBytes, packet.data(), packet.size());
    return kTunFrameHeaderBytes + packet.size();
}

std::expected<bool, TunIoFailure> read_exact_until_stopped(int fd, std::span<uint8_t> buffer, const std::atomic<bool>& running) {
    std::size_t filled = 0;
    while (filled < buffer.size()) {
        if (!running.load()) return false;
        const ssize_t n = ::recv(fd, buffer.data() + filled, buffer.size() - filled, 0);
        if (n < 0) {
            if (is_retry(errno)) continue;
            return std::unexpected(system_failure(errno));
        }
        if (n == 0) return false;
        filled += static_cast<std::size_t>(n);
    }
    return true;
}

TunWorkerOutcome pump_tun_to_streams(int tun_reader, const std::vector<int>& lane_writers,
                                     const std::atomic<bool>& running) {
    std::vector<uint8_t> packet(kTunReadBufferBytes);
    std::vector<uint8_t> frame(kTunFrameHeaderBytes + kTunMaxPacketBytes);
    uint64_t packet_counter = 0;
    while (running.load()) {
        const ssize_t n = ::read(tun_reader, packet.data(), packet.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return system_failure(errno);
        if (n <= 0) {
            std::this_thread::sleep_for(kTunPollInterval);
            continue;
        }
        const auto length = static_cast<std::size_t>(n);
        if (length > kTunMaxPacketBytes) return TunIoFailure{0, "tunnel packet exceeded 65535 bytes"};
        const std::size_t frame_bytes = encode_tun_frame({packet.data(), length}, frame);
        const int lane = lane_writers[packet_counter % lane_writers.size()];
        if (auto failed = send_frame(lane, {frame.data(), frame_bytes})) return failed;
        ++packet_counter;
    }
    return std::nullopt;
}

TunWorkerOutcome pump_stream_to_tun(int lane_reader, TunWriter& tun_writer, const std::atomic<bool>& running) {
    std::vector<uint8_t> packet(kTunMaxPacketBytes);
    uint8_t header[kTunFrameHeaderBytes];
    while (running.load()) {
        auto got_header = read_exact_until_stopped(lane_reader, header, running);
        if (!got_header) return got_header.error();
        if (!*got_header) return std::nullopt;
        const std::size_t length = (static_cast<std::size_t>(header[0]) << 8) | header[1];
        if (length == 0) continue;  // a sender never makes one; skipping keeps the stream in step
        auto got_packet = read_exact_until_stopped(lane_reader, {packet.data(), length}, running);
        if (!got_packet) return got_packet.error();
        if (!*got_packet) return std::nullopt;
        if (auto failed = inject_packet(tun_writer, {packet.data(), length}, running)) return failed;
    }
    return std::nullopt;
}

}  // namespace castellavor
