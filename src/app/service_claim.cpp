#include "app/service_claim.hpp"

#include "app/earlier_version_nodes.hpp"
#include "app/run_dir_claims.hpp"
#include "util/files.hpp"
#include "util/path_guard.hpp"
#include "util/process.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <iostream>
#include <optional>
#include <thread>

namespace castellavor {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kRetryPause{100};

// The calling thread's network namespace: a test's thread may have entered one of its own.
constexpr const char* kOwnNetworkNamespace = "/proc/thread-self/ns/net";

using Refusal = std::function<std::string(const std::optional<ClaimHolder>&)>;

// Takes the claim file; waits until the deadline while another holds it, and with a `refusal`
// gives up at once when that is a running service.
Result<UniqueFd> take_claim(int directory_fd, const std::string& name, Clock::time_point deadline,
                            const Refusal& refusal) {
    for (;;) {
        auto attempt = try_claim_file(directory_fd, name);
        if (!attempt) return fail(attempt.error());
        if (attempt->taken) return std::move(attempt->file);
        const auto holder = refusal ? running_claim_holder(attempt->file.get()) : std::nullopt;
        if (holder || Clock::now() >= deadline) return fail(refusal ? refusal(holder) : std::string("held"));
        attempt->file.reset();
        std::this_thread::sleep_for(kRetryPause);
    }
}

// The lock file that earlier versions took in the data directory, and their end watchers hold
// while they clear up. Taken too, so that a node that follows one of them (an update, a restart
// by a service manager that does not wait for the watcher) waits for its watcher rather than have
// it end this node's children, and an earlier version started beside this node refuses. The
// directory is root's (owned_here), and a file in it that root did not make decides nothing.
Result<UniqueFd> take_earlier_version_lock(const std::string& data_dir, Clock::time_point deadline,
                                           const Refusal& refusal) {
    const UniqueFd directory(::open(data_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!directory.valid()) return fail("failed to open data directory " + data_dir + ": " + os_error_text(errno));
    return take_claim(directory.get(), std::string(kEarlierVersionLockName), deadline, refusal);
}

// Another account could change what the node keeps there (its keys, its settings) under it.
Status owned_here(const std::string& what, const struct stat& identity) {
    if (identity.st_uid == ::geteuid()) return ok();
    return fail(what + " belongs to another account (uid " + std::to_string(identity.st_uid) + ")");
}

std::string process_part(const std::optional<ClaimHolder>& holder) {
    if (!holder) return "";
    return " (process " + std::to_string(holder->pid) +
           (holder->data_dir.empty() ? "" : ", data directory " + holder->data_dir) + ")";
}

std::string another_uses(const std::string& data_dir, const std::optional<ClaimHolder>& holder) {
    return "another service uses " + data_dir + (holder ? " (process " + std::to_string(holder->pid) + ")" : "");
}

// Whether the holder is a service of this very data directory: then that is what is said.
bool same_data_dir(const std::optional<ClaimHolder>& holder, const std::string& data_dir) {
    return holder && holder_has_data_dir(*holder, data_dir);
}

class PlaceClaimer {
public:
    PlaceClaimer(const ServicePlace& place, int run_dir_fd, Clock::time_point deadline)
        : place_(place), run_dir_fd_(run_dir_fd), deadline_(deadline) {}

    Status claim_namespace() {
        struct stat identity {};
        if (::stat(kOwnNetworkNamespace, &identity) != 0)
            return fail("cannot claim this network namespace: " + os_error_text(errno));
        return take("netns", identity, [this](const std::optional<ClaimHolder>& holder) {
            if (same_data_dir(holder, place_.data_dir)) return another_uses(place_.data_dir, holder);
            return "another service serves in this network namespace" + process_part(holder);
        });
    }

    Status claim_database() {
        struct stat identity {};
        if (::stat(place_.db_path.c_str(), &identity) != 0) return fail(database_error(errno));
        if (auto own = owned_here("the database " + place_.db_path, identity); !own) return own;
        const Refusal refusal = [this](const std::optional<ClaimHolder>& holder) {
            if (same_data_dir(holder, place_.data_dir)) return another_uses(place_.data_dir, holder);
            return "another service uses the database " + place_.db_path + process_part(holder);
        };
        if (auto taken = take("database", identity, refusal); !taken) return taken;
        // Taken first, so a node of this version that starts meanwhile waits for this one.
        const auto earlier = earlier_version_node_on({place_.db_path, place_.run_dir, place_.unit_files});
        if (earlier) return fail(refusal(earlier));
        return ok();
    }

    Status claim_data_dir() {
        if (auto made = ensure_dir(place_.data_dir, 0700); !made) return made;
        struct stat identity {};
        if (::stat(place_.data_dir.c_str(), &identity) != 0)
            return fail("failed to create directory " + place_.data_dir + ": " + os_error_text(errno));
        if (auto own = owned_here("the data directory " + place_.data_dir, identity); !own) return own;
        const Refusal refusal = [this](const std::optional<ClaimHolder>& holder) {
            return another_uses(place_.data_dir, holder);
        };
        if (auto taken = take("data-dir", identity, refusal); !taken) return taken;
        auto earlier = take_earlier_version_lock(place_.data_dir, deadline_, refusal);
        if (!earlier) return fail(earlier.error());
        // As earlier versions recorded themselves: the process id alone.
        record_claim_holder(earlier->get(), ClaimHolder{::getpid(), ""});
        earlier_version_lock_ = std::move(*earlier);
        return ok();
    }

    // A database file that is missing is made for its owner alone, as the database runner makes it.
    Status make_database() {
        if (auto made = ensure_parent_dir(place_.db_path); !made) return made;
        const int fd = ::open(place_.db_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST) return fail(database_error(errno));
        if (fd >= 0) ::close(fd);
        return ok();
    }

    std::string database_error(int error_number) const {
        return "cannot claim the database " + place_.db_path + ": " + os_error_text(error_number);
    }

    // Who holds them, for the next start that finds one taken; then the claims of ended holders go.
    ServiceClaim finish() {
        const ClaimHolder self{::getpid(), resolved_path_or_given(place_.data_dir)};
        for (const UniqueFd& file : files_) record_claim_holder(file.get(), self);
        remove_unheld_claim_files(run_dir_fd_, names_);
        files_.push_back(std::move(earlier_version_lock_));
        return ServiceClaim(std::move(files_));
    }

private:
    Status take(std::string_view kind, const struct stat& identity, const Refusal& refusal) {
        const std::string name = claim_file_name(kind, identity);
        auto file = take_claim(run_dir_fd_, name, deadline_, refusal);
        if (!file) return fail(file.error());
        // At once, so a start that finds it taken before this one is done sees a running holder.
        record_claim_holder(file->get(), ClaimHolder{::getpid(), ""});
        files_.push_back(std::move(*file));
        names_.push_back(name);
        return ok();
    }

    const ServicePlace& place_;
    int run_dir_fd_;
    Clock::time_point deadline_;
    std::vector<UniqueFd> files_;
    std::vector<std::string> names_;
    UniqueFd earlier_version_lock_;
};

}  // namespace

void ServiceClaim::keep_for_life() {
    for (UniqueFd& file : files_) (void)file.release();
}

Result<ServiceClaim> claim_service_place(const ServicePlace& place, std::ostream& log, std::chrono::milliseconds wait) {
    auto run_dir = open_run_dir(place.run_dir, log);
    if (!run_dir) return fail(run_dir.error());
    PlaceClaimer claimer(place, run_dir->get(), Clock::now() + wait);
    // The namespace first: while another node serves here, not even a directory is made. Then
    // what exists before anything is made, so a refusal for the database leaves no data directory.
    if (auto claimed = claimer.claim_namespace(); !claimed) return fail(claimed.error());
    struct stat database {};
    const bool database_existed = ::stat(place.db_path.c_str(), &database) == 0;
    if (!database_existed && errno != ENOENT) return fail(claimer.database_error(errno));
    if (database_existed)
        if (auto claimed = claimer.claim_database(); !claimed) return fail(claimed.error());
    if (auto claimed = claimer.claim_data_dir(); !claimed) return fail(claimed.error());
    if (!database_existed) {
        if (auto made = claimer.make_database(); !made) return fail(made.error());
        if (auto claimed = claimer.claim_database(); !claimed) return fail(claimed.error());
    }
    return claimer.finish();
}

bool hold_data_dir_lock(const std::string& run_dir, const std::string& data_dir, std::chrono::milliseconds wait) {
    auto directory = open_run_dir(run_dir, std::cerr);
    struct stat identity {};
    if (!directory || ::stat(data_dir.c_str(), &identity) != 0) return false;
    const auto deadline = Clock::now() + wait;
    auto file = take_claim(directory->get(), claim_file_name("data-dir", identity), deadline, nullptr);
    if (!file) return false;
    // An earlier version's node that took the directory over holds only its own lock.
    auto earlier = take_earlier_version_lock(data_dir, deadline, nullptr);
    if (!earlier) return false;
    (void)file->release();
    (void)earlier->release();
    return true;
}

}  // namespace castellavor
