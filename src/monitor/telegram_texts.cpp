/*
 * Builds the plain texts the bot sends, one line at a time through a small line collector. Each
 * text function takes data that is already gathered: counts come from the summary, single checks
 * from the results and names from the label map, and nothing here compares the three. The two
 * status texts share their title, availability, totals and update lines, so the same numbers read
 * alike in both. The command reply function picks one of these texts by command and falls back to
 * the help text.
 */
#include "monitor/telegram_texts.hpp"

#include <cstdio>

namespace castellavor {
namespace {

// Caps the failing checks in the status summary, which stops there without a closing count.
constexpr std::size_t kAffectedListLimit = 8;
constexpr std::size_t kOverviewListLimit = 12;

// Lines joined by one line feed, none at the end.
class TextLines {
public:
    // The line feed goes before every line but the first, so adding an empty string makes a blank
    // line: "a", "", "b" gives "a\n\nb".
    void add(std::string line) {
        if (!first_) text_ += '\n';
        text_ += std::move(line);
        first_ = false;
    }
    // Moves the text out, so it belongs at the very end, once the last line is added.
    std::string take() { return std::move(text_); }

private:
    std::string text_;
    // A flag of its own, because an empty text_ could also mean that an empty first line was
    // already added.
    bool first_ = true;
};

// Degraded counts as failing here, so such checks appear among the affected and the non-active
// monitors.
bool is_failing(const CheckResult& result) { return result.status != CheckStatus::up; }

std::string title_line(const AppSettings& settings) { return settings.public_title + " status"; }

std::string availability_line(const SnapshotSummary& summary) {
    return "Availability: " + format_availability(summary) + "%";
}

std::string totals_line(const SnapshotSummary& summary) {
    return "Total: " + std::to_string(summary.total_checks) + " | Up: " + std::to_string(summary.up_checks) +
           " | Degraded: " + std::to_string(summary.degraded_checks) + " | Down: " + std::to_string(summary.down_checks);
}

std::string updated_line(const SnapshotSummary& summary) {
    return "Updated: " + std::to_string(summary.observed_at_unix);
}

// A block of "• " lines for the first twelve of `picked`, then how many more there are.
template <class Line>
void add_capped_list(TextLines& lines, const std::vector<const CheckResult*>& picked, Line line_of) {
    for (std::size_t i = 0; i < picked.size() && i < kOverviewListLimit; ++i) lines.add("• " + line_of(*picked[i]));
    // With 15 picked, twelve lines are followed by "…and 3 more"; with exactly 12 there is no
    // closing line.
    if (picked.size() > kOverviewListLimit)
        lines.add("…and " + std::to_string(picked.size() - kOverviewListLimit) + " more");
}

}  // namespace

std::string lookup_label_or_key(const CheckLabelMap& labels, std::string_view check_id) {
    const auto found = labels.find(std::string(check_id));
    // Only a missing entry falls back to the id; a label stored as an empty string is returned as
    // it is.
    return found == labels.end() ? std::string(check_id) : found->second;
}

std::string_view check_status_word(CheckStatus status) {
    switch (status) {
        case CheckStatus::up: return "UP";
        case CheckStatus::down: return "DOWN";
        case CheckStatus::degraded: return "DEGRADED";
    }
    return "UP";
}

std::string format_availability(const SnapshotSummary& summary) {
    // The zero test avoids dividing by zero, and the casts keep the fraction: 39 up of 40 gives
    // 97.5.
    const double percent = summary.total_checks == 0 ? 100.0
                                                     : static_cast<double>(summary.up_checks) /
                                                           static_cast<double>(summary.total_checks) * 100.0;
    char buffer[64];
    // Rounding can hide a rare failure: 2999 up of 3000 is 99.966… and prints as "100.0".
    std::snprintf(buffer, sizeof buffer, "%.1f", percent);
    return buffer;
}

std::string_view overall_status_word(const SnapshotSummary& summary) {
    // The zero test has to come first: with no checks, the comparison below would be 0 >= 0 and
    // report an outage.
    if (summary.total_checks == 0 || (summary.degraded_checks == 0 && summary.down_checks == 0)) return "Operational";
    // Half or more of the checks down is a major outage, compared without division: 2 of 4 gives 4
    // >= 4, while 1 of 4 gives 2 >= 4 and falls through to "Issues". Degraded checks do not count
    // towards the half.
    if (summary.down_checks * 2 >= summary.total_checks) return "Major outage";
    return "Issues";
}

std::string build_alert_text(std::string_view label, const CheckResult& result, std::uint32_t failures) {
    TextLines lines;
    lines.add("Castellavor alert");
    lines.add("");
    lines.add("Monitor: " + std::string(label));
    lines.add("Status: " + std::string(check_status_word(result.status)));
    lines.add("Consecutive failures: " + std::to_string(failures));
    lines.add("Message: " + result.message);
    lines.add("Endpoint: " + result.endpoint.value_or("-"));
    lines.add("Observed: " + std::to_string(result.observed_at_unix));
    return lines.take();
}

std::string build_recovery_text(std::string_view label, const CheckResult& result, std::uint32_t failures) {
    TextLines lines;
    lines.add("Castellavor recovery");
    lines.add("");
    lines.add("Monitor: " + std::string(label));
    lines.add("Recovered after " + std::to_string(failures) + " failed checks");
    // Tests whether a latency is present, not its size, so a measured zero prints as "0 ms".
    lines.add(result.latency_ms ? "Latency: " + std::to_string(*result.latency_ms) + " ms" : "Latency: -");
    lines.add("Observed: " + std::to_string(result.observed_at_unix));
    return lines.take();
}

std::string telegram_help_text() { return "Castellavor bot commands:\n/start\n/status\n/summary\n/help"; }

std::string build_status_summary_text(const AppSettings& settings, const SnapshotSummary& summary,
                                      const std::vector<CheckResult>& results, const CheckLabelMap& labels) {
    TextLines lines;
    lines.add(title_line(settings));
    lines.add("Overall: " + std::string(overall_status_word(summary)));
    lines.add(availability_line(summary));
    lines.add(totals_line(summary));
    lines.add(updated_line(summary));
    // Counts failing checks only, so checks that are up use none of the limit.
    std::size_t listed = 0;
    for (const auto& result : results) {
        if (!is_failing(result)) continue;
        // The heading waits for the first failing check, so it is left out when everything is up.
        if (listed == 0) lines.add("Affected monitors:");
        // Compares the count before raising it: eight checks get through, and the ninth finds 8
        // and ends the loop before its line is added.
        if (listed++ == kAffectedListLimit) break;
        lines.add("- " + lookup_label_or_key(labels, result.id) + " [" + std::string(check_status_word(result.status)) +
                  "]: " + result.message);
    }
    return lines.take();
}

std::string build_monitor_overview_text(const AppSettings& settings, const SnapshotSummary& summary,
                                        const std::vector<CheckResult>& results, const CheckLabelMap& labels) {
    TextLines lines;
    lines.add(title_line(settings));
    // Without results the summary lines are skipped too, and the reader gets a hint instead of
    // zero counts.
    if (results.empty()) {
        lines.add("");
        lines.add("No monitors found yet. Add a monitor in the panel to get updates.");
        return lines.take();
    }
    lines.add(availability_line(summary));
    lines.add(totals_line(summary));
    lines.add(updated_line(summary));
    lines.add("");

    // These point into `results` rather than copying it, which holds because both lists are used
    // up before the function returns.
    std::vector<const CheckResult*> active, non_active;
    // Each check lands in exactly one list and keeps its order from `results`; only the status up
    // counts as active.
    for (const auto& result : results) (is_failing(result) ? non_active : active).push_back(&result);
    if (!active.empty()) {
        lines.add("Active monitors:");
        add_capped_list(lines, active, [&](const CheckResult& r) { return lookup_label_or_key(labels, r.id); });
    }
    if (!non_active.empty()) {
        // The blank line separates the two blocks; when only this one exists, the blank line after
        // the totals already sets it off.
        if (!active.empty()) lines.add("");
        lines.add("Non-active monitors:");
        add_capped_list(lines, non_active, [&](const CheckResult& r) {
            return lookup_label_or_key(labels, r.id) + " (" + std::string(check_status_word(r.status)) + ")";
        });
    }
    return lines.take();
}

std::string build_bot_command_reply(BotCommand command, const AppSettings& settings, const SnapshotSummary& summary,
                                    const std::vector<CheckResult>& results, const CheckLabelMap& labels) {
    switch (command) {
        case BotCommand::help: return telegram_help_text();
        case BotCommand::start: return build_monitor_overview_text(settings, summary, results, labels);
        case BotCommand::status: return build_status_summary_text(settings, summary, results, labels);
        // Leaves the switch for the fallback below, which puts the help text after the notice.
        case BotCommand::unknown: break;
    }
    return "Unknown command.\n\n" + telegram_help_text();
}

}  // namespace castellavor
