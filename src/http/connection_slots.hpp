#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace castellavor {

// The live connections of the panel's listener: which client network (client_network_key: an
// IPv4 address, an IPv6 /64, all of loopback) holds each slot, how far each connection has come
// and when it last moved a byte.
//
// While slots are free anyone takes one. When they run out, a newcomer takes the slot of a
// stranger's connection from a network that holds more slots than the newcomer's own network, so
// networks share the slots evenly, however many of them hold some: the longest-idle connection
// that has not completed its request goes first, then the longest-idle answer. Only a connection
// whose request showed a valid session is never given up, and a newcomer with one takes any
// other's slot. A network that signed in before is served first and may take any stranger's slot
// while it holds no more than its share; past its share its connections give way like a
// stranger's (an address proves nothing: a shared or claimed one may be anyone's).
//
// Behind the reverse proxy every client comes from loopback, so a connection is counted under its
// peer's network at accept and under the client the proxy names once its head is read. A loopback
// newcomer is none of those clients yet: while slots are free it takes one, and when they are
// full it takes none from anyone but is admitted provisionally, beyond the slots, until its head
// says who it is; then it takes a slot as a newcomer of that client would (with a session, or from
// a network that signed in before, a stranger's), or gets the busy answer. (The listener admits a
// connection whose whole head is already there as the client it names, at accept or as soon as its
// bytes come.) Provisional places are few: a newcomer takes the one of the provisional connection
// that has sent nothing, else the longest idle.
class ConnectionSlots {
public:
    using Clock = std::chrono::steady_clock;
    // Waiting for its first byte, reading its request, or being answered (its request complete).
    enum class Phase { Waiting, Reading, Answering };

    // Who holds a connection, as far as is known.
    struct Holder {
        std::string network;
        bool known = false;    // the network signed in before
        bool session = false;  // the request showed a valid session
    };

    struct Admission {
        bool admitted = false;
        // Beyond the slots, until `identify` finds it one.
        bool provisional = false;
        std::uint64_t id = 0;
        // A connection still waiting for its first byte whose slot the newcomer took: the caller
        // owns its socket and closes it (its slot is already free). One read or answered is shut
        // down here instead, and its thread lets go.
        std::optional<std::uint64_t> evicted_waiting;
    };

    ConnectionSlots(std::size_t capacity, std::size_t provisional_places)
        : capacity_(capacity), provisional_places_(provisional_places) {}

    // `crowd`: the peer's address is the way in of many clients (loopback: the proxy's, besides
    // the one client every local account is) and the holder is not known yet, so a newcomer from
    // it finding no slot takes none but is admitted provisionally.
    Admission admit(int fd, const Holder& holder, bool crowd, Clock::time_point now = Clock::now());

    // Once its head is read: who holds the connection, its count moved to that network. A
    // provisional connection takes a slot as a newcomer with that holder would; false when it
    // finds none (it gets the busy answer).
    bool identify(std::uint64_t id, const Holder& holder);

    // The connection moved a byte either way.
    void touch(std::uint64_t id, Clock::time_point now = Clock::now());
    // False when the connection lost its slot meanwhile.
    bool enter(std::uint64_t id, Phase phase);
    // Whether a newcomer took the connection's slot.
    bool lost(std::uint64_t id) const;
    // Before the socket is closed, so a later eviction can never reach a reused descriptor.
    void release(std::uint64_t id);

    std::size_t held() const;
    std::size_t held_provisionally() const;
    bool full() const;

private:
    struct Entry {
        int fd;
        Holder holder;
        Phase phase;
        Clock::time_point last_moved;
        bool provisional;
        bool spoke = false;
        bool evicted = false;
    };

    std::size_t count_of(const std::string& network) const;
    void count(const Entry& entry);
    void uncount(const Entry& entry);
    // Gives up the connection's slot or provisional place; true when the caller must close its
    // socket (it was still waiting for its first byte, and is forgotten here).
    bool evict(std::uint64_t id, bool caller_closes_waiting);
    std::optional<std::uint64_t> choose_victim(const Holder& newcomer) const;
    std::optional<std::uint64_t> choose_provisional_victim() const;
    std::uint64_t add(int fd, const Holder& holder, bool provisional, Clock::time_point now);

    const std::size_t capacity_;
    const std::size_t provisional_places_;
    mutable std::mutex mutex_;
    std::unordered_map<std::uint64_t, Entry> entries_;
    std::unordered_map<std::string, std::size_t> per_network_;
    std::size_t counted_ = 0;
    std::size_t provisional_ = 0;
    std::uint64_t next_id_ = 1;
};

}  // namespace castellavor
