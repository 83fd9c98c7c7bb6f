#pragma once

#include "util/result.hpp"
#include "util/unique_fd.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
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

// The end of a relay run. Lane workers look at the flag between reads (their receive
// time-out and the lanes' shutdown wake them); a worker waiting for the TUN device waits on
// the event beside it, so the end wakes it at once.
class RelayStop {
public:
    // The event to build one with (an eventfd).
    static Result<UniqueFd> make_event();
    explicit RelayStop(UniqueFd event) : event_(std::move(event)) {}

    bool running() const { return running_.load(); }
    int event_fd() const { return event_.get(); }
    void stop();

private:
    std::atomic<bool> running_{true};
    UniqueFd event_;
};

// The TUN device's writing end, shared by every lane worker of a relay run.
struct TunWriter {
    int fd = -1;
    std::mutex lock;
};

// Reads into `buffer` until at least `minimum` bytes are in it, taking whatever more the
// stream already holds, up to the buffer's size. Gives the bytes read: fewer than `minimum`
// when the stream ended (a partial frame is dropped) or the run did first. Receive time-outs
// only give the worker a chance to look at the run.
std::expected<std::size_t, TunIoFailure> read_at_least_until_stopped(int fd, std::span<uint8_t> buffer,
                                                                     std::size_t minimum, const RelayStop& stop);

// Waits for packets on the non-blocking TUN reader and sends them, framed, to the lanes in
// turn. A lane's frames go out together, in one send, once the device holds no more packets
// or a batch of them is full.
TunWorkerOutcome pump_tun_to_streams(int tun_reader, const std::vector<int>& lane_writers, const RelayStop& stop);

// Reads frames from one lane, many at a time, and writes their packets into the TUN device.
TunWorkerOutcome pump_stream_to_tun(int lane_reader, TunWriter& tun_writer, const RelayStop& stop);

}  // namespace castellavor
