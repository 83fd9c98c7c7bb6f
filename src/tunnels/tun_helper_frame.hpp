#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace castellavor {

// Lane frames: a 16-bit big-endian length, then the IP packet as the TUN device gives it.
inline constexpr std::size_t kTunFrameHeaderBytes = 2;
inline constexpr std::size_t kTunMaxPacketBytes = 65535;
// One byte more than a packet may hold, so that an oversized read shows itself.
inline constexpr std::size_t kTunReadBufferBytes = kTunMaxPacketBytes + 1;

// How a worker stopped when it did not stop cleanly: the system error number (0 for the
// relay's own failures) and the text an operator sees.
struct TunIoFailure {
    int error_number = 0;
    std::string text;
};

// Nothing for a clean stop.
using TunWorkerOutcome = std::optional<TunIoFailure>;

// A lost peer rather than a fault: reset, aborted, not connected, broken pipe.
bool is_lost_connection(const TunIoFailure& failure);

// Writes the frame of one packet into `frame` (which holds at least header + packet bytes)
// and gives the frame's length.
std::size_t encode_tun_frame(std::span<const uint8_t> packet, std::span<uint8_t> frame);

// The TUN device's writing end, shared by every lane worker of a relay run.
struct TunWriter {
    int fd = -1;
    std::mutex lock;
};

// Reads exactly buffer.size() bytes. True when they all came; false when the stream ended
// (a partial frame is dropped) or `running` was cleared first. Receive time-outs only give
// the worker a chance to look at `running`.
std::expected<bool, TunIoFailure> read_exact_until_stopped(int fd, std::span<uint8_t> buffer, const std::atomic<bool>& running);

// Reads packets from the non-blocking TUN reader and sends each, framed, to the lanes in turn.
TunWorkerOutcome pump_tun_to_streams(int tun_reader, const std::vector<int>& lane_writers,
                                     const std::atomic<bool>& running);

// Reads frames from one lane and writes their packets into the TUN device.
TunWorkerOutcome pump_stream_to_tun(int lane_reader, TunWriter& tun_writer, const std::atomic<bool>& running);

}  // namespace castellavor
