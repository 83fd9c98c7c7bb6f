#pragma once

#include "util/background_turn.hpp"

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace castellavor {

inline constexpr std::chrono::minutes kReleaseVersionRefreshAge{10};

// The latest version the release server names, kept between admin views so that a view does not
// start curl each time. A view that finds it older than the refresh age still gets it at once
// and fetches it anew in the background. It is kept per marker address; another address starts
// afresh.
class KeptReleaseVersion {
public:
    explicit KeptReleaseVersion(std::chrono::steady_clock::duration refresh_age = kReleaseVersionRefreshAge)
        : refresh_age_(refresh_age) {}

    // The kept version of the address (nothing when none is kept); a stale one also starts `fetch`
    // in the background, whose answer is then kept.
    std::optional<std::string> kept(const std::string& marker_url, std::function<std::string()> fetch) const;
    void keep(const std::string& marker_url, std::string version) const;
    // Returns once no background fetch is under way.
    void wait_for_refresh() const { refresh_.wait_until_idle(); }

private:
    struct Kept {
        std::string marker_url;
        std::string version;
        std::chrono::steady_clock::time_point fetched_at;
    };

    std::chrono::steady_clock::duration refresh_age_;
    mutable std::mutex mutex_;
    mutable std::optional<Kept> kept_;
    // Last, so that it ends (waiting for a fetch under way) before what the fetch writes to.
    mutable BackgroundTurn refresh_;
};

}  // namespace castellavor
