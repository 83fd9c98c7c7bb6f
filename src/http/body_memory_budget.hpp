#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace castellavor {

// The bytes of request bodies held in memory at once, across every connection, under one ceiling.
// A body takes the buffer its bytes need as they arrive (up to twice what came, never past what it
// announced), never what it only announces, so a client that announces large bodies and sends a
// byte now and then holds next to nothing.
//
// While the ceiling is not reached anyone takes. When a body's bytes would pass it, the networks
// holding bodies (client_network_key: an IPv4 address, an IPv6 /64, all of loopback) share it
// evenly, the share shrinking as they multiply: a body whose network stays within its share, or
// that carries a valid session, takes the memory of bodies still arriving from networks over their
// share; a body whose network is over its share gives up the body of its own network that has the
// most still to come (that body may be itself). Bodies read whole (their handler is at work on
// them) and trusted ones are never cut; a whole body is held only until its handler has the
// answer, so a body that finds the ceiling taken by such bodies waits a moment for them to be
// given back instead of being refused.
class BodyMemoryBudget : public std::enable_shared_from_this<BodyMemoryBudget> {
public:
    enum class Take {
        Granted,
        // The ceiling is reached and this body's network is over its share: refused.
        OverShare,
        // The ceiling stayed reached by bodies that cannot be cut for as long as it waited: refused.
        Full,
        // Its memory was given to another body: it must end (its reader asks `cut` as it waits).
        Cut,
    };

    // One body's bytes, from its headers until its handler has the answer; dropping it gives them back.
    class Hold {
    public:
        Hold(std::shared_ptr<BodyMemoryBudget> budget, std::uint64_t id) : budget_(std::move(budget)), id_(id) {}
        Hold(Hold&& other) noexcept = default;
        Hold& operator=(Hold&&) = delete;
        Hold(const Hold&) = delete;
        ~Hold();

        Take take(std::uint64_t bytes);
        // Read whole: its handler works on it now, and it is cut no more.
        void complete();
        bool cut() const;

    private:
        std::shared_ptr<BodyMemoryBudget> budget_;
        std::uint64_t id_;
    };

    // `whole_body_wait`: how long a body waits for whole bodies to be given back before it is
    // refused (their handlers answer within moments, a sign-in within its wait for a check).
    explicit BodyMemoryBudget(std::uint64_t ceiling,
                              std::chrono::milliseconds whole_body_wait = std::chrono::seconds(10))
        : ceiling_(ceiling), whole_body_wait_(whole_body_wait) {}

    // A body a client announced; `trusted` when it comes from the operator.
    Hold open(const std::string& network, std::uint64_t announced, bool trusted);

    std::uint64_t ceiling() const { return ceiling_; }
    std::uint64_t held() const;

private:
    struct Body {
        std::string network;
        std::uint64_t announced;
        std::uint64_t held = 0;
        bool trusted;
        bool complete = false;
        bool cut = false;
    };

    Take take(std::uint64_t id, std::uint64_t bytes);
    // Under the lock: one try, without waiting.
    Take try_take(std::uint64_t id, Body& body, std::uint64_t bytes);
    void complete(std::uint64_t id);
    bool cut(std::uint64_t id) const;
    void close(std::uint64_t id);

    // Under the lock: frees `needed` bytes by cutting bodies, or cuts none and says false.
    bool make_room(const Body& taker, std::uint64_t needed, std::uint64_t share);
    std::uint64_t share_with(const std::string& network) const;
    void uncount(Body& body);
    void cut_body(Body& body);

    const std::uint64_t ceiling_;
    const std::chrono::milliseconds whole_body_wait_;
    mutable std::mutex mutex_;
    // Told whenever memory is given back.
    std::condition_variable freed_;
    std::unordered_map<std::uint64_t, Body> bodies_;
    std::unordered_map<std::string, std::uint64_t> per_network_;
    std::uint64_t held_ = 0;
    std::uint64_t next_id_ = 1;
    // Bodies from this size on come from blocks of their own that the allocator may keep after
    // they are freed; once no body is held, those pages go back to the system.
    bool large_since_release_ = false;
};

}  // namespace castellavor
