#pragma once

// The Telegram side of a monitor cycle: count each check's consecutive failures, alert the
// administrator chats when a check crosses the threshold and tell them when it comes back,
// then answer the bot commands that arrived since the last poll.

#include "storage/service_record.hpp"
#include "model/check_result.hpp"
#include "model/persisted_state.hpp"
#include "monitor/check_label_map.hpp"
#include "monitor/snapshot_summary.hpp"
#include "storage/settings.hpp"
#include "util/guarded.hpp"
#include "util/result.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace castellavor {

enum class FailureNoticeKind { alert, recovery };

// One alert or recovery decided in a cycle; `failures` is the count its text shows.
struct FailureNotice {
    FailureNoticeKind kind = FailureNoticeKind::alert;
    std::uint32_t failures = 0;
    CheckResult result;
};

// The threshold setting as the counters use it: 0 counts as 1.
std::uint32_t effective_failure_threshold(std::uint32_t setting);

// Moves every check's counter by its result (results in check order), drops the counters of
// checks without a result, and gives the notices to send, in result order. A result seen
// before (same observation time: a check that was not due) leaves its counter alone.
std::vector<FailureNotice> update_failure_counters(std::map<std::string, FailureCounterState>& counters,
                                                   const std::vector<CheckResult>& results, std::uint32_t threshold);

// The alert or recovery text of a notice.
std::string build_failure_notice_text(const FailureNotice& notice, const CheckLabelMap& labels);

// Runs `work` on the persisted state while holding the runtime lock, or fails with the lock's
// error ("failed to lock runtime state") without running it.
using PersistedStateWork = std::function<Status(PersistedState&)>;
using PersistedStateLocker = std::function<Status(const PersistedStateWork&)>;

// The locker for a guarded runtime state whose member `persisted` is the persisted state.
template <class Runtime>
PersistedStateLocker lock_persisted_in(Guarded<Runtime>& runtime) {
    return [&runtime](const PersistedStateWork& work) -> Status {
        auto access = runtime.lock();
        if (!access) return fail(access.error());
        return work((*access)->persisted);
    };
}

// One Telegram turn of the monitor cycle: counters, notices, bot commands, offset. Does
// nothing without a bot token or an administrator chat. Never holds the lock across a request.
// Send and poll failures are printed to standard error and do not fail the call. When the
// counters cannot be saved the notices still go out and the save error is returned at the end.
Status run_telegram_cycle(const PersistedStateLocker& with_state, const std::string& state_path,
                          const AppSettings& settings, const SnapshotSummary& summary,
                          const std::vector<CheckResult>& results, const CheckLabelMap& labels);

// The same for the serving process: its runtime state and state file.
Status run_telegram_cycle(ServiceRecord& context, const AppSettings& settings, const SnapshotSummary& summary,
                          const std::vector<CheckResult>& results, const CheckLabelMap& labels);

}  // namespace castellavor
