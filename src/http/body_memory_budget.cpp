/*
 * Counts the body bytes held in memory and decides who gives way when a request would pass the
 * ceiling. A Hold passes its calls on by id to the budget, whose mutex guards the body table, the
 * per-network sums and the total. Cutting or closing a body lowers those counts and wakes the
 * takes that wait. A cut body stays in the table until its Hold closes it, so its reader can still
 * learn of the cut.
 */
#include "http/body_memory_budget.hpp"

#include "util/heap_release.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace castellavor {
namespace {

// Bodies from this size on come from blocks of their own (see `large_since_release_`).
constexpr std::uint64_t kLargeBodyBytes = 1024 * 1024;

}  // namespace

BodyMemoryBudget::Hold::~Hold() {
    // Moving a Hold leaves its pointer null, so the moved-from one closes nothing and the id is
    // closed once.
    if (budget_) budget_->close(id_);
}

BodyMemoryBudget::Take BodyMemoryBudget::Hold::take(std::uint64_t bytes) { return budget_->take(id_, bytes); }

void BodyMemoryBudget::Hold::complete() { budget_->complete(id_); }

bool BodyMemoryBudget::Hold::cut() const { return budget_->cut(id_); }

BodyMemoryBudget::Hold BodyMemoryBudget::open(const std::string& network, std::uint64_t announced, bool trusted) {
    std::lock_guard lock(mutex_);
    const std::uint64_t id = next_id_++;
    bodies_.emplace(id, Body{network, announced, 0, trusted});
    // shared_from_this throws unless a shared_ptr already owns the budget; the Hold then keeps the
    // budget alive.
    return Hold(shared_from_this(), id);
}

std::uint64_t BodyMemoryBudget::held() const {
    std::lock_guard lock(mutex_);
    return held_;
}

BodyMemoryBudget::Take BodyMemoryBudget::take(std::uint64_t id, std::uint64_t bytes) {
    std::unique_lock lock(mutex_);
    const auto give_up = std::chrono::steady_clock::now() + whole_body_wait_;
    for (;;) {
        Body& body = bodies_.at(id);
        // Asked again on each round, because the wait lets go of the mutex and another body's take
        // can cut this one meanwhile.
        if (body.cut) return Take::Cut;
        const Take taken = try_take(id, body, bytes);
        if (taken != Take::Full || std::chrono::steady_clock::now() >= give_up) return taken;
        freed_.wait_until(lock, give_up);
    }
}

BodyMemoryBudget::Take BodyMemoryBudget::try_take(std::uint64_t id, Body& body, std::uint64_t bytes) {
    // With a ceiling of 90, network A holding 60 and B 30, the share is 45. A stranger's body of B
    // asking for 10 would bring B to 40, so make_room looks for 10 bytes from A; one of A would
    // bring A to 70, so A must give up a body of its own.
    if (held_ + bytes > ceiling_) {
        const std::uint64_t share = share_with(body.network);
        const auto network_held = per_network_.find(body.network);
        const std::uint64_t own = network_held == per_network_.end() ? 0 : network_held->second;
        if (!body.trusted && own + bytes > share) {
            // Its own network gives up the body with the most still to come, which may be this one.
            while (held_ + bytes > ceiling_) {
                Body* longest = nullptr;
                std::uint64_t longest_id = 0;
                for (auto& [other_id, other] : bodies_) {
                    if (other.network != body.network || other.complete || other.trusted || other.cut) continue;
                    // Both numbers are unsigned, so the ranking relies on a body never holding
                    // more than it announced.
                    if (!longest || other.announced - other.held > longest->announced - longest->held)
                        longest = &other, longest_id = other_id;
                }
                if (!longest || longest_id == id) return Take::OverShare;
                cut_body(*longest);
            }
        } else if (!make_room(body, held_ + bytes - ceiling_, share)) {
            return Take::Full;
        }
    }
    body.held += bytes;
    per_network_[body.network] += bytes;
    held_ += bytes;
    if (body.held >= kLargeBodyBytes) large_since_release_ = true;
    return Take::Granted;
}

void BodyMemoryBudget::complete(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    bodies_.at(id).complete = true;
}

bool BodyMemoryBudget::cut(std::uint64_t id) const {
    std::lock_guard lock(mutex_);
    return bodies_.at(id).cut;
}

void BodyMemoryBudget::close(std::uint64_t id) {
    bool give_back = false;
    {
        std::lock_guard lock(mutex_);
        const auto found = bodies_.find(id);
        if (found == bodies_.end()) return;
        uncount(found->second);
        bodies_.erase(found);
        give_back = held_ == 0 && std::exchange(large_since_release_, false);
    }
    // Both steps follow the unlock, so woken threads find the mutex free and giving pages back
    // holds up no other body.
    freed_.notify_all();
    if (give_back) release_free_heap_memory();
}

bool BodyMemoryBudget::make_room(const Body& taker, std::uint64_t needed, std::uint64_t share) {
    std::vector<Body*> candidates;
    for (auto& [id, other] : bodies_)
        if (&other != &taker && other.network != taker.network && !other.complete && !other.trusted && !other.cut &&
            other.held > 0)
            candidates.push_back(&other);
    // The network furthest over its share first, and its largest body first.
    std::sort(candidates.begin(), candidates.end(), [&](const Body* a, const Body* b) {
        const std::uint64_t a_network = per_network_.at(a->network), b_network = per_network_.at(b->network);
        return a_network != b_network ? a_network > b_network : a->held > b->held;
    });
    // A working copy, lowered as bodies are chosen, so a stranger stops taking from a network once
    // that is down to its share. With a share of 50 and a network holding bodies of 40 and 30,
    // choosing the 40 leaves 30 and spares the other.
    std::unordered_map<std::string, std::uint64_t> left = per_network_;
    std::vector<Body*> chosen;
    std::uint64_t freed = 0;
    for (Body* candidate : candidates) {
        if (freed >= needed) break;
        std::uint64_t& network_left = left[candidate->network];
        // A stranger's body takes only from networks over their share; a trusted one from any.
        if (!taker.trusted && network_left <= share) continue;
        network_left -= candidate->held;
        freed += candidate->held;
        chosen.push_back(candidate);
    }
    if (freed < needed) return false;
    for (Body* body : chosen) cut_body(*body);
    return true;
}

std::uint64_t BodyMemoryBudget::share_with(const std::string& network) const {
    // Networks count while they hold bytes, and the asking one is added if it holds none, so the
    // divisor is at least 1.
    const std::size_t networks = per_network_.size() + (per_network_.contains(network) ? 0 : 1);
    return ceiling_ / networks;
}

void BodyMemoryBudget::uncount(Body& body) {
    if (body.held == 0) return;
    held_ -= body.held;
    // An entry left at zero would still count as a network in share_with and shrink the share of
    // the others.
    if ((per_network_[body.network] -= body.held) == 0) per_network_.erase(body.network);
    // Zeroed so that closing a body that was cut earlier subtracts nothing a second time.
    body.held = 0;
}

void BodyMemoryBudget::cut_body(Body& body) {
    body.cut = true;
    uncount(body);
    freed_.notify_all();
}

}  // namespace castellavor
