#include "http/connection_slots.hpp"

#include <sys/socket.h>

#include <tuple>

namespace castellavor {

ConnectionSlots::Admission ConnectionSlots::admit(int fd, const std::string& network, bool trusted,
                                                   Clock::time_point now) {
    std::lock_guard hold(mutex_);
    Admission admission;
    if (counted_ >= capacity_) {
        const auto victim = choose_victim(network, trusted);
        if (!victim) return admission;
        Entry& entry = entries_.at(*victim);
        uncount(entry);
        entry.evicted = true;
        if (entry.phase == Phase::Waiting) {
            entries_.erase(*victim);
            admission.evicted_waiting = *victim;
        } else {
            // Its thread sees the end of the stream, or its answer can go no further, and lets go.
            ::shutdown(entry.fd, SHUT_RDWR);
        }
    }
    admission.admitted = true;
    admission.id = next_id_++;
    entries_.emplace(admission.id, Entry{fd, network, Phase::Waiting, now, trusted});
    ++per_network_[network];
    ++counted_;
    return admission;
}

void ConnectionSlots::touch(std::uint64_t id, Clock::time_point now) {
    std::lock_guard hold(mutex_);
    if (const auto found = entries_.find(id); found != entries_.end()) found->second.last_moved = now;
}

void ConnectionSlots::trust(std::uint64_t id) {
    std::lock_guard hold(mutex_);
    if (const auto found = entries_.find(id); found != entries_.end()) found->second.trusted = true;
}

bool ConnectionSlots::enter(std::uint64_t id, Phase phase) {
    std::lock_guard hold(mutex_);
    const auto found = entries_.find(id);
    if (found == entries_.end() || found->second.evicted) return false;
    found->second.phase = phase;
    return true;
}

bool ConnectionSlots::lost(std::uint64_t id) const {
    std::lock_guard hold(mutex_);
    const auto found = entries_.find(id);
    return found == entries_.end() || found->second.evicted;
}

void ConnectionSlots::release(std::uint64_t id) {
    std::lock_guard hold(mutex_);
    const auto found = entries_.find(id);
    if (found == entries_.end()) return;
    if (!found->second.evicted) uncount(found->second);
    entries_.erase(found);
}

std::size_t ConnectionSlots::held() const {
    std::lock_guard hold(mutex_);
    return counted_;
}

std::size_t ConnectionSlots::count_of(const std::string& network) const {
    const auto found = per_network_.find(network);
    return found == per_network_.end() ? 0 : found->second;
}

void ConnectionSlots::uncount(const Entry& entry) {
    --counted_;
    if (--per_network_[entry.network] == 0) per_network_.erase(entry.network);
}

// Only a network holding more slots than the newcomer's gives one up, so a crowd of networks ends
// with an even share each and none takes from a smaller one. Among those, a connection still
// waiting for or sending its request before one being answered (a slow reader holds a slot as
// surely as a silent client, but its request was complete), and the longest idle first.
std::optional<std::uint64_t> ConnectionSlots::choose_victim(const std::string& network, bool trusted) const {
    const std::size_t own = count_of(network);
    std::optional<std::uint64_t> victim;
    std::tuple<bool, Clock::time_point> best{};
    for (const auto& [id, entry] : entries_) {
        if (entry.evicted || entry.trusted) continue;
        if (!trusted && count_of(entry.network) <= own) continue;
        const std::tuple<bool, Clock::time_point> rank{entry.phase == Phase::Answering, entry.last_moved};
        if (!victim || rank < best) victim = id, best = rank;
    }
    return victim;
}

}  // namespace castellavor
