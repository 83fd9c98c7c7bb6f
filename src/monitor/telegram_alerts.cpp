/*
 * Runs the Telegram turn in steps that keep slow requests outside the runtime lock. Under the lock
 * it moves the failure counters by the cycle's results, saves the state and copies out the notices
 * and the stored update offset. With the lock released it sends the notices, polls for commands
 * and answers them. A second, short lock stores the offset if the poll moved it. Counters sit in
 * the persisted state, so a streak and its notified mark carry over from one cycle to the next.
 */
#include "monitor/telegram_alerts.hpp"

#include "monitor/telegram_client.hpp"
#include "monitor/telegram_texts.hpp"
#include "monitor/telegram_updates.hpp"
#include "util/text.hpp"

#include <iostream>
#include <limits>
#include <optional>
#include <set>

namespace castellavor {
namespace {

// The newline is joined on first so the line goes out in one insertion, leaving less room for
// another thread's output to land inside it.
void print_error_line(const std::string& line) { std::cerr << (line + "\n") << std::flush; }

// Counts one new result into its check's counter; gives the notice it triggers, if any.
std::optional<FailureNotice> count_result(FailureCounterState& counter, const CheckResult& result,
                                          std::uint32_t threshold) {
    // With a threshold of 3, failures one to three count 1, 2, 3 and the third gives the alert; a
    // fourth counts 4 silently because the run is already notified. The next up gives a recovery
    // showing 4 and resets the counter.
    std::optional<FailureNotice> notice;
    if (result.status == CheckStatus::up) {
        // A recovery needs an alert earlier in this run and a count that still reaches the present
        // threshold. If the setting went from 3 to 10 after an alert, a run ending at 5 closes
        // without a notice.
        if (counter.notified && counter.consecutive_failures >= threshold)
            notice = FailureNotice{FailureNoticeKind::recovery, counter.consecutive_failures, result};
        counter.consecutive_failures = 0;
        counter.last_status = CheckStatus::up;
        counter.notified = false;
    } else {
        // Only a preceding up restarts the run; a change between degraded and down goes on
        // counting the same streak.
        const bool run_restarts = counter.last_status == CheckStatus::up;
        // The count stops at its maximum, since wrapping to 0 would drop it below the threshold in
        // the middle of a run.
        if (run_restarts) counter.consecutive_failures = 1;
        else if (counter.consecutive_failures < std::numeric_limits<std::uint32_t>::max()) ++counter.consecutive_failures;
        // Comparing with >= rather than == lets a lowered threshold take effect mid-run: at count
        // 3, a change from 5 to 2 alerts on the next failure, with 4.
        if (counter.consecutive_failures >= threshold && !counter.notified) {
            notice = FailureNotice{FailureNoticeKind::alert, counter.consecutive_failures, result};
            // The mark is set when the notice is made, before anything is sent, so a failed send
            // is not repeated in this run.
            counter.notified = true;
        }
        counter.last_status = result.status;
    }
    counter.last_observed_at_unix = result.observed_at_unix;
    return notice;
}

void send_failure_notices(const AppSettings& settings, const std::vector<std::string>& admin_ids,
                          const std::vector<FailureNotice>& notices, const CheckLabelMap& labels) {
    for (const auto& notice : notices) {
        // The text is built once per notice and sent to each chat in turn; a failed send is
        // printed and the loop moves on to the next chat.
        const std::string text = build_failure_notice_text(notice, labels);
        for (const auto& chat_id : admin_ids)
            if (auto sent = send_telegram_message(settings, chat_id, text); !sent)
                print_error_line("telegram alert send error: " + sent.error());
    }
}

// Apart from the chat ids, the members are references to the caller's arguments, so an object must
// not outlive the call that made it.
struct TelegramCycleRun {
    const PersistedStateLocker& with_state;
    const std::string& state_path;
    const AppSettings& settings;
    const SnapshotSummary& summary;
    const std::vector<CheckResult>& results;
    const CheckLabelMap& labels;
    std::vector<std::string> admin_ids;

    // Polls once, answers the administrators' commands and stores the offset when it moved.
    Status answer_bot_commands(std::int64_t stored_offset) const {
        auto reply = call_telegram_api(settings, "getUpdates", bot_updates_request(stored_offset));
        if (!reply) {
            // The stored offset stays as it was, so the next cycle asks for the same updates
            // again.
            print_error_line("telegram bot update error: " + reply.error());
            return ok();
        }
        const BotUpdatesPlan plan = plan_bot_updates(*reply, stored_offset, admin_ids);
        for (const auto& request : plan.requests) {
            // An unanswered command is not worth a message; the administrator can ask again.
            (void)send_telegram_message(settings, request.chat_id,
                                        build_bot_command_reply(request.command, settings, summary, results, labels));
        }
        if (plan.next_offset == stored_offset) return ok();
        // The replies went out before this save. If it fails, the file keeps the old offset while
        // the state in memory already has the new one.
        return with_state([&](PersistedState& state) {
            state.telegram_update_offset = plan.next_offset;
            return save_persisted_state(state_path, state);
        });
    }
};

}  // namespace

std::uint32_t effective_failure_threshold(std::uint32_t setting) { return setting == 0 ? 1 : setting; }

std::vector<FailureNotice> update_failure_counters(std::map<std::string, FailureCounterState>& counters,
                                                   const std::vector<CheckResult>& results, std::uint32_t threshold) {
    std::set<std::string> current_ids;
    for (const auto& result : results) current_ids.insert(result.id);
    // Counters of vanished checks go first, so an ID that returns later starts afresh instead of
    // continuing an old streak.
    std::erase_if(counters, [&](const auto& entry) { return !current_ids.contains(entry.first); });

    std::vector<FailureNotice> notices;
    for (const auto& result : results) {
        // A check seen for the first time gets a default counter here.
        FailureCounterState& counter = counters[result.id];
        if (counter.last_observed_at_unix == result.observed_at_unix) continue;
        if (auto notice = count_result(counter, result, threshold)) notices.push_back(std::move(*notice));
    }
    return notices;
}

std::string build_failure_notice_text(const FailureNotice& notice, const CheckLabelMap& labels) {
    const std::string label = lookup_label_or_key(labels, notice.result.id);
    return notice.kind == FailureNoticeKind::alert ? build_alert_text(label, notice.result, notice.failures)
                                                   : build_recovery_text(label, notice.result, notice.failures);
}

Status run_telegram_cycle(const PersistedStateLocker& with_state, const std::string& state_path,
                          const AppSettings& settings, const SnapshotSummary& summary,
                          const std::vector<CheckResult>& results, const CheckLabelMap& labels) {
    // Leaving before the lock means counters neither move nor get pruned while the token is blank
    // or, below, no chat ID can be read.
    if (trim(settings.telegram_bot_token).empty()) return ok();
    TelegramCycleRun run{with_state, state_path, settings, summary, results, labels,
                         parse_telegram_admin_ids(settings.telegram_admin_chat_id)};
    if (run.admin_ids.empty()) return ok();
    const std::uint32_t threshold = effective_failure_threshold(settings.telegram_failure_threshold);

    std::vector<FailureNotice> notices;
    std::optional<std::string> counters_save_error;
    std::int64_t stored_offset = 0;
    auto counted = with_state([&](PersistedState& state) {
        notices = update_failure_counters(state.failure_counters, results, threshold);
        // A failed save must not swallow the alerts already marked as sent: they go out
        // anyway and the error is reported once the cycle is done.
        if (auto saved = save_persisted_state(state_path, state); !saved) counters_save_error = saved.error();
        stored_offset = state.telegram_update_offset;
        return ok();
    });
    // Here the lock failed, so nothing was counted; sending and polling are skipped too.
    if (!counted) return counted;

    send_failure_notices(settings, run.admin_ids, notices, labels);
    auto answered = run.answer_bot_commands(stored_offset);
    // The poll has already run by now. If saving the offset failed as well, the counters' error is
    // the one returned.
    if (counters_save_error) return fail(*counters_save_error);
    return answered;
}

Status run_telegram_cycle(ServiceRecord& context, const AppSettings& settings, const SnapshotSummary& summary,
                          const std::vector<CheckResult>& results, const CheckLabelMap& labels) {
    return run_telegram_cycle(lock_persisted_in(context.runtime), context.state_path, settings, summary, results,
                              labels);
}

}  // namespace castellavor
