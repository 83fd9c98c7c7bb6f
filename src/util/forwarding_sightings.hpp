#pragma once

#include <atomic>
#include <cstdint>

namespace castellavor {

// How long a request from a proxy without the key keeps the panel's note about it.
inline constexpr uint64_t kKeylessForwardingNoteSecs = 3600;

// When local clients last named a forwarded client or scheme (X-Real-IP, X-Forwarded-Proto), with
// and without the reverse proxy's key. The panel tells the operator that his proxy block lacks the
// key line while keyless ones came lately and no keyed one since: a reload of nginx with the line
// ends the note at the proxy's next request.
class ForwardingSightings {
public:
    void seen(bool keyed, uint64_t now_unix) { (keyed ? last_keyed_ : last_keyless_).store(now_unix); }

    bool keyless_lately(uint64_t now_unix) const {
        const uint64_t keyless = last_keyless_.load();
        return keyless != 0 && keyless >= last_keyed_.load() && now_unix < keyless + kKeylessForwardingNoteSecs;
    }

private:
    std::atomic<uint64_t> last_keyless_{0};
    std::atomic<uint64_t> last_keyed_{0};
};

}  // namespace castellavor
