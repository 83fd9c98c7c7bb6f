#include "http/connection_slots.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <tuple>

namespace castellavor {

ConnectionSlots::Admission ConnectionSlots::admit(int fd, const Holder& holder, bool crowd, Clock::time_point now) {
    std::lock_guard hold(mutex_);
    Admission admission;
    if (counted_ >= capacity_) {
        if (const auto victim = crowd ? std::optional<std::uint64_t>() : choose_victim(holder)) {
            if (evict(*victim, true)) admission.evicted_waiting = *victim;
        } else if (!crowd) {
            return admission;
        } else {
            admission.provisional = true;
            if (provisional_ >= provisional_places_) {
                const auto place = choose_provisional_victim();
                if (!place) return admission;
                if (evict(*place, true)) admission.evicted_waiting = *place;
            }
        }
    }
    admission.admitted = true;
    admission.id = add(fd, holder, admission.provisional, now);
    return admission;
}

bool ConnectionSlots::identify(std::uint64_t id, const Holder& holder) {
    std::lock_guard hold(mutex_);
    const auto found = entries_.find(id);
    if (found == entries_.end() || found->second.evicted) return false;
    Entry& entry = found->second;
    if (entry.provisional && counted_ >= capacity_) {
        const auto victim = choose_victim(holder);
        if (!victim) return false;
        evict(*victim, false);
    }
    uncount(entry);
    entry.holder = holder;
    entry.provisional = false;
    count(entry);
    return true;
}

void ConnectionSlots::touch(std::uint64_t id, Clock::time_point now) {
    std::lock_guard hold(mutex_);
    if (const auto found = entries_.find(id); found != entries_.end()) {
        found->second.last_moved = now;
        found->second.spoke = true;
    }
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

bool ConnectionSlots::full() const {
    std::lock_guard hold(mutex_);
    return counted_ >= capacity_;
}

std::size_t ConnectionSlots::held_provisionally() const {
    std::lock_guard hold(mutex_);
    return provisional_;
}

std::size_t ConnectionSlots::count_of(const std::string& network) const {
    const auto found = per_network_.find(network);
    return found == per_network_.end() ? 0 : found->second;
}

void ConnectionSlots::count(const Entry& entry) {
    if (entry.provisional) {
        ++provisional_;
        return;
    }
    ++counted_;
    ++per_network_[entry.holder.network];
}

void ConnectionSlots::uncount(const Entry& entry) {
    if (entry.provisional) {
        --provisional_;
        return;
    }
    --counted_;
    if (--per_network_[entry.holder.network] == 0) per_network_.erase(entry.holder.network);
}

bool ConnectionSlots::evict(std::uint64_t id, bool caller_closes_waiting) {
    Entry& entry = entries_.at(id);
    uncount(entry);
    entry.evicted = true;
    if (entry.phase == Phase::Waiting && caller_closes_waiting) {
        entries_.erase(id);
        return true;
    }
    // Its thread sees the end of the stream, or its answer can go no further, and lets go; one
    // still waiting is handed to a thread by the end it now reads.
    ::shutdown(entry.fd, SHUT_RDWR);
    return false;
}

std::uint64_t ConnectionSlots::add(int fd, const Holder& holder, bool provisional, Clock::time_point now) {
    const std::uint64_t id = next_id_++;
    const Entry& entry = entries_.emplace(id, Entry{fd, holder, Phase::Waiting, now, provisional}).first->second;
    count(entry);
    return id;
}

// Only a network holding more slots than the newcomer's gives one up, so a crowd of networks ends
// with an even share each and none takes from a smaller one; a network that signed in before only
// past its even share. A newcomer from such a network takes any stranger's slot, and one with a
// session any slot but another session's. A connection still waiting for or sending its request
// goes before one being answered (a slow reader holds a slot as surely as a silent client, but its
// request was complete), and the longest idle first.
std::optional<std::uint64_t> ConnectionSlots::choose_victim(const Holder& newcomer) const {
    const std::size_t own = count_of(newcomer.network);
    const std::size_t networks = per_network_.size() + (per_network_.contains(newcomer.network) ? 0 : 1);
    // Rounded up: a network holding one slot is within its share however many networks come.
    const std::size_t share = (capacity_ + networks - 1) / std::max<std::size_t>(networks, 1);
    std::optional<std::uint64_t> victim;
    std::tuple<bool, Clock::time_point> best{};
    for (const auto& [id, entry] : entries_) {
        if (entry.evicted || entry.provisional || entry.holder.session) continue;
        const std::size_t holds = count_of(entry.holder.network);
        const bool eligible = newcomer.session       ? true
                              : entry.holder.known ? holds > own && holds > share
                                                   : holds > own || newcomer.known;
        if (!eligible) continue;
        const std::tuple<bool, Clock::time_point> rank{entry.phase == Phase::Answering, entry.last_moved};
        if (!victim || rank < best) victim = id, best = rank;
    }
    return victim;
}

// A connection that has sent nothing first (a proxy sends its request at once), then the longest idle.
std::optional<std::uint64_t> ConnectionSlots::choose_provisional_victim() const {
    std::optional<std::uint64_t> victim;
    std::tuple<bool, Clock::time_point> best{};
    for (const auto& [id, entry] : entries_) {
        if (entry.evicted || !entry.provisional) continue;
        const std::tuple<bool, Clock::time_point> rank{entry.spoke, entry.last_moved};
        if (!victim || rank < best) victim = id, best = rank;
    }
    return victim;
}

}  // namespace castellavor
