/*
 * Runs one turn with the radar service: fetch tasks, run them, report the results, then store the
 * timing that decides when the next turn is due. Both exchanges and the tasks between them share
 * one steady-clock deadline. A turn may run on the context's thread or be called directly, and the
 * due test is made inside it either way. The runtime lock is taken for reading or updating the
 * timing and released before network traffic and tasks. A completed turn is saved to disk, while a
 * failed one is remembered in memory only.
 */
#include "radar_client/radar_cycle.hpp"

#include "network_controls/host_addresses.hpp"
#include "radar_client/radar_envelope.hpp"
#include "radar_client/radar_messages.hpp"
#include "radar_client/radar_transport.hpp"
#include "util/clock.hpp"
#include "util/text.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <iostream>

namespace castellavor {
namespace {

using PayloadBuilder = std::function<std::string(const RadarRequestHead&)>;
using SteadyClock = std::chrono::steady_clock;

// Zero in `since` means it never happened, so it holds nothing back. If the clock was set back,
// the age counts as 0 and is still inside the period. With `since` 1000 and a period of 600, both
// 900 and 1599 are inside, and 1600 is not.
bool within_period(uint64_t now, uint64_t since, uint64_t period) {
    return since != 0 && (now > since ? now - since : 0) < period;
}

// What is left of the turn, in whole seconds, counting `reserved` as spent.
std::chrono::seconds seconds_left(SteadyClock::time_point deadline, std::chrono::seconds reserved = {}) {
    // Rounds down, so 1.9 seconds left counts as 1 and a limit taken from it does not pass the
    // deadline.
    const auto left = std::chrono::floor<std::chrono::seconds>(deadline - reserved - SteadyClock::now());
    return std::max(left, std::chrono::seconds(0));
}

// One signed, sealed request and its opened answer, within the turn's time.
RadarResult<std::string> exchange(std::string_view secret, std::string_view path, const std::string& device_label,
                                  const PayloadBuilder& build_payload, SteadyClock::time_point deadline) {
    const std::chrono::seconds max_time = std::min(seconds_left(deadline), kRadarExchangeTimeout);
    if (max_time.count() < 1)
        return radar_fail("turn_time_spent", "the radar turn ran out of time", RadarErrorKind::transport);
    // One timestamp and one nonce serve the head's signature, the request's signature and the
    // request itself. Taking either of them anew for a later step would make the three disagree.
    const uint64_t timestamp = unix_now();
    auto nonce = new_radar_nonce();
    if (!nonce) return std::unexpected(std::move(nonce.error()));
    const RadarRequestHead head{timestamp, sign_radar_timestamp(secret, timestamp, *nonce), device_label};
    auto envelope = encrypt_radar_payload(secret, build_payload(head));
    if (!envelope) return std::unexpected(std::move(envelope.error()));
    const std::string body = serialize_radar_envelope(*envelope);
    // Signs the sealed text exactly as it is sent, so this must follow serialization and `body`
    // must not change afterwards.
    const std::string signature = sign_radar_request(secret, body, timestamp, *nonce);
    auto answer = send_radar_request(path, body, timestamp, *nonce, signature, max_time);
    if (!answer) return std::unexpected(std::move(answer.error()));
    return decrypt_radar_response(secret, *answer);
}

// Exchanges, then reads the opened answer as the expected record; every failure is one text
// under the request's own prefix.
template <class Response>
Result<Response> request(std::string_view secret, std::string_view path, std::string_view failure_prefix,
                         const std::string& device_label, const PayloadBuilder& build_payload,
                         Result<Response> (*parse)(std::string_view), SteadyClock::time_point deadline) {
    auto plaintext = exchange(secret, path, device_label, build_payload, deadline);
    // The error's code and kind are dropped here; callers get the text alone.
    if (!plaintext) return fail(std::string(failure_prefix) + plaintext.error().message);
    auto response = parse(*plaintext);
    if (!response)
        return fail(std::string(failure_prefix) + "failed to decode decrypted radar response: " + response.error());
    return response;
}

// What a finished turn hands back. The interval is still as the status answer gave it, before the
// minimum is applied.
struct CompletedExchange {
    uint64_t announced_interval = 0;
    RadarReportResponse report;
};


// Every task in order while there is time for it and for the report after it; the others are
// reported as not run.
Result<std::vector<RadarCheckReport>> run_tasks(const std::vector<RadarStatusCheck>& checks,
                                                const RadarCycleOptions& options, SteadyClock::time_point deadline) {
    RadarTaskLimits limits;
    // Besides the fixed ranges, no task may be aimed at any address this host holds, whatever its
    // scope: one of host or link scope reaches the node itself just as well.
    if (!checks.empty()) limits.own_addresses = list_all_host_addresses();
    std::vector<RadarCheckReport> results;
    for (const RadarStatusCheck& check : checks) {
        // Measured again for each task, because earlier ones have used up time, with one full
        // exchange limit set aside for the report. Once less than a second is left, the remaining
        // checks get a not-run result, so the report still has an entry for each check.
        const std::chrono::seconds left = seconds_left(deadline, kRadarExchangeTimeout);
        if (left.count() < 1) {
            results.push_back(unrun_radar_task(check, std::string(kRadarTaskNotRun)));
            continue;
        }
        // With 12 seconds left and an option of 20, the cap becomes 12. `left` is at least 1 here,
        // so the cast cannot wrap.
        limits.timeout_cap_secs = std::min<uint64_t>(options.task_timeout_cap_secs, static_cast<uint64_t>(left.count()));
        limits.run_limit = left;
        auto result = run_radar_task(check, limits);
        // An error from the runner ends the whole turn: no report is sent and the results gathered
        // so far are lost.
        if (!result) return fail(result.error());
        results.push_back(std::move(*result));
    }
    return results;
}

Result<CompletedExchange> status_tasks_and_report(std::string_view secret, const std::string& device_label,
                                                  const RadarCycleOptions& options) {
    // Set once, before the first request, so a slow status exchange shortens the time for tasks.
    const SteadyClock::time_point deadline = SteadyClock::now() + options.turn_budget;
    auto status = request<RadarStatusResponse>(secret, "/status", "radar status request failed: ", device_label,
                                               radar_status_request_json, parse_radar_status_response, deadline);
    if (!status) return fail(status.error());
    auto ran = run_tasks(status->checks, options, deadline);
    if (!ran) return fail(ran.error());
    const std::vector<RadarCheckReport> results = std::move(*ran);
    const RadarReportOrigin origin = radar_report_origin();
    // Borrows `origin` and `results`, which outlive the `request` call that uses it.
    const auto report_payload = [&](const RadarRequestHead& head) {
        return radar_report_request_json(head, origin, results);
    };
    auto report = request<RadarReportResponse>(secret, "/report", "radar report request failed: ", device_label,
                                               report_payload, parse_radar_report_response, deadline);
    if (!report) return fail(report.error());
    return CompletedExchange{status->interval_seconds, std::move(*report)};
}

// Reads both persisted values and the last failure under one lock, so they belong together.
Result<bool> due_now(ServiceRecord& context, uint64_t now) {
    auto runtime = context.runtime.lock();
    if (!runtime) return fail(runtime.error());
    const PersistedState& state = (*runtime)->persisted;
    return radar_cycle_due(now, state.radar_last_poll_unix, state.radar_interval_secs,
                           (*runtime)->radar.failed_attempt_unix);
}

// Makes the next attempt wait a full period from the start of the failed turn. If the lock cannot
// be had, nothing is recorded.
void remember_failure(ServiceRecord& context, uint64_t started) {
    if (auto runtime = context.runtime.lock()) (*runtime)->radar.failed_attempt_unix = started;
}

void report_radar_off_once(ServiceRecord& context) {
    auto runtime = context.runtime.lock();
    if (!runtime || (*runtime)->radar.off_reported) return;
    (*runtime)->radar.off_reported = true;
    std::cerr << (std::string(kRadarOffNotice) + "\n") << std::flush;
}

// Memory is updated before the save, so when writing fails this process still counts the turn as
// done, and the error is returned.
Status store_completed_cycle(ServiceRecord& context, uint64_t started, uint64_t announced_interval) {
    auto runtime = context.runtime.lock();
    if (!runtime) return fail(runtime.error());
    (*runtime)->radar.failed_attempt_unix = 0;
    PersistedState& state = (*runtime)->persisted;
    state.radar_last_poll_unix = started;
    state.radar_interval_secs = stored_radar_interval(announced_interval);
    return save_persisted_state(context.state_path, state);
}

}  // namespace

uint64_t stored_radar_interval(uint64_t announced_secs) {
    return std::max(announced_secs, kRadarMinimumStoredIntervalSecs);
}

bool radar_cycle_due(uint64_t now, uint64_t last_poll, uint64_t stored_interval, uint64_t last_failure) {
    // The stored interval may be as low as 60, yet the period is at least 600: 60 gives 600, and
    // 900 stays 900.
    const uint64_t period = std::max(stored_interval, kRadarMinimumPeriodSecs);
    return !within_period(now, last_poll, period) && !within_period(now, last_failure, period);
}

Status run_radar_cycle(ServiceRecord& context, const AppSettings& settings, const RadarCycleOptions& options) {
    // Without a secret there is nothing to sign with, and never a stand-in for one.
    const auto secret = radar_shared_secret();
    if (!secret) {
        report_radar_off_once(context);
        return ok();
    }
    // The due test and the recorded poll or failure time all use this one moment, so the length of
    // a turn does not shift the next.
    const uint64_t started = unix_now();
    auto due = due_now(context, started);
    if (!due) return fail(due.error());
    if (!*due) return ok();

    // No lock is held here, since this call can last for the whole turn budget.
    auto completed = status_tasks_and_report(*secret, std::string(trim(settings.agent_id)), options);
    if (!completed) {
        remember_failure(context, started);
        return fail(completed.error());
    }
    if (auto stored = store_completed_cycle(context, started, completed->announced_interval); !stored) return stored;
    const std::string_view warning = trim(completed->report.message);
    // An answer that is not ok is only a warning: the cycle is already stored as complete, so it
    // is not repeated before the next period.
    if (!completed->report.ok && !warning.empty())
        std::cerr << ("radar report warning: " + std::string(warning) + "\n") << std::flush;
    return ok();
}

void start_radar_turn(ServiceRecord& context, const AppSettings& settings, const RadarCycleOptions& options) {
    if (context.radar_turn.busy()) return;
    // Decided here, so that a thread is started only for a turn that has work to do.
    if (!radar_shared_secret()) {
        report_radar_off_once(context);
        return;
    }
    auto due = due_now(context, unix_now());
    // An error from the due test does not stop the start. The turn repeats the test and prints a
    // failure on its own error line.
    if (due && !*due) return;
    // Settings and options are copied, because the caller does not wait for the thread. `context`
    // is captured by reference and must outlive the turn.
    context.radar_turn.start([&context, settings, options] {
        if (auto turn = run_radar_cycle(context, settings, options); !turn)
            std::cerr << ("radar cycle error: " + turn.error() + "\n") << std::flush;
    });
}

}  // namespace castellavor
