/*
 * Holds one version in a mutex-guarded slot, so storing one for another marker address replaces
 * it.
 */
#include "app/kept_release_version.hpp"

#include <utility>

namespace castellavor {

std::optional<std::string> KeptReleaseVersion::kept(const std::string& marker_url,
                                                    std::function<std::string()> fetch) const {
    std::optional<Kept> found;
    {
        // Copied out under the lock, which is released before the refresh starts because keep()
        // takes the same mutex.
        std::lock_guard<std::mutex> hold(mutex_);
        if (kept_ && kept_->marker_url == marker_url) found = kept_;
    }
    // Nothing kept means no fetch either: the caller has to supply the first version through
    // keep().
    if (!found) return std::nullopt;
    if (std::chrono::steady_clock::now() - found->fetched_at >= refresh_age_) {
        // A fetch already under way is enough: the start is refused.
        refresh_.start([this, marker_url, fetch = std::move(fetch)] { keep(marker_url, fetch()); });
    }
    return std::move(found->version);
}

void KeptReleaseVersion::keep(const std::string& marker_url, std::string version) const {
    std::lock_guard<std::mutex> hold(mutex_);
    kept_ = Kept{marker_url, std::move(version), std::chrono::steady_clock::now()};
}

}  // namespace castellavor
