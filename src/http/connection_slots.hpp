#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace castellavor {

// The live connections of the panel's listener: which client network (an IPv4 address, an IPv6
// /64) holds each slot, how far each connection has come and when it last moved a byte.
//
// While slots are free anyone takes one. When they run out, a newcomer takes the slot of a
// stranger's connection from a network that holds more slots than the newcomer's own network, so
// networks share the slots evenly, however many of them hold some: the longest-idle connection
// that has not completed its request goes first, then the longest-idle answer. A trusted
// connection (from a network that signed in before, or carrying a valid session) is never given
// up, and a newcomer from a trusted network may take any stranger's slot.
class ConnectionSlots {
public:
    using Clock = std::chrono::steady_clock;
    // Waiting for its first byte, reading its request, or being answered (its request complete).
    enum class Phase { Waiting, Reading, Answering };

    struct Admission {
        bool admitted = false;
        std::uint64_t id = 0;
        // A connection still waiting for its first byte whose slot the newcomer took: the caller
        // owns its socket and closes it (its slot is already free). One read or answered is shut
        // down here instead, and its thread lets go.
        std::optional<std::uint64_t> evicted_waiting;
    };

    explicit ConnectionSlots(std::size_t capacity) : capacity_(capacity) {}

    Admission admit(int fd, const std::string& network, bool trusted, Clock::time_point now = Clock::now());

    // The connection moved a byte either way.
    void touch(std::uint64_t id, Clock::time_point now = Clock::now());
    // From now on the connection is never given up for another's.
    void trust(std::uint64_t id);
    // False when the connection lost its slot meanwhile.
    bool enter(std::uint64_t id, Phase phase);
    // Whether a newcomer took the connection's slot.
    bool lost(std::uint64_t id) const;
    // Before the socket is closed, so a later eviction can never reach a reused descriptor.
    void release(std::uint64_t id);

    std::size_t held() const;

private:
    struct Entry {
        int fd;
        std::string network;
        Phase phase;
        Clock::time_point last_moved;
        bool trusted;
        bool evicted = false;
    };

    std::size_t count_of(const std::string& network) const;
    void uncount(const Entry& entry);
    std::optional<std::uint64_t> choose_victim(const std::string& network, bool trusted) const;

    const std::size_t capacity_;
    mutable std::mutex mutex_;
    std::unordered_map<std::uint64_t, Entry> entries_;
    std::unordered_map<std::string, std::size_t> per_network_;
    std::size_t counted_ = 0;
    std::uint64_t next_id_ = 1;
};

}  // namespace castellavor
