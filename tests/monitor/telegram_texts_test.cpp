/*
 * Pins the exact wording of the alerts, recoveries, summaries and command replies sent to
 * Telegram, down to line breaks and placeholders. Small helpers build check results, summary
 * counts and settings in memory, and tables of named cases compare whole strings with what the
 * text builders return. The summary and the result list are passed separately, so a case has to
 * keep them consistent itself. The last test compares command replies mostly with the builders'
 * own output, relying on the earlier tests for the wording.
 */
#include "monitor/telegram_texts.hpp"

#include <gtest/gtest.h>

namespace castellavor {
namespace {

// Builds a result in which only the id and status must be given. The default time, 1700000000,
// differs from the default time in summary_of(), so an "Updated:" line shows which of the two a
// text was made from.
CheckResult result_of(std::string id, CheckStatus status, std::string message = "",
                      std::optional<std::string> endpoint = std::nullopt,
                      std::optional<std::uint64_t> latency_ms = std::nullopt, std::uint64_t observed = 1700000000) {
    CheckResult result;
    result.id = std::move(id);
    result.kind = "tcp";
    result.status = status;
    result.message = std::move(message);
    result.observed_at_unix = observed;
    result.latency_ms = latency_ms;
    result.endpoint = std::move(endpoint);
    return result;
}

// Derives the total from the three counts so that they cannot disagree: summary_of(2, 0, 2) gives
// {1700000100, 4, 2, 0, 2}. The fields are filled by position and are all numbers, so reordering
// them in SnapshotSummary could compile and still mix up the counts.
SnapshotSummary summary_of(std::uint64_t up, std::uint64_t degraded, std::uint64_t down, std::uint64_t at = 1700000100) {
    return {at, up + degraded + down, up, degraded, down};
}

// Starts from the default settings and changes the title alone; "Node" turns into the heading
// "Node status".
AppSettings titled(std::string title) {
    AppSettings settings = default_settings();
    settings.public_title = std::move(title);
    return settings;
}

TEST(TelegramTexts, LabelsAndStatusWords) {
    // A label that is present but empty is returned as it is. Only a key missing from the map
    // falls back to the key itself.
    const CheckLabelMap labels = {{"web", "Web site"}, {"blank", ""}};
    EXPECT_EQ(lookup_label_or_key(labels, "web"), "Web site");
    EXPECT_EQ(lookup_label_or_key(labels, "blank"), "");
    EXPECT_EQ(lookup_label_or_key(labels, "db"), "db");
    EXPECT_EQ(check_status_word(CheckStatus::up), "UP");
    EXPECT_EQ(check_status_word(CheckStatus::down), "DOWN");
    EXPECT_EQ(check_status_word(CheckStatus::degraded), "DEGRADED");
}

TEST(TelegramTexts, AvailabilityAndOverallWord) {
    struct Case {
        SnapshotSummary summary;
        std::string availability;
        std::string overall;
    };
    // Availability is the share of up checks with one decimal, so degraded ones lower it: 2 of 3
    // gives 66.7 and 39 of 40 gives 97.5. With no checks it is 100.0, as there is nothing to
    // divide by. The overall word turns on the down count: 2 of 4 or 1 of 2 is a major outage, 1
    // of 4 is only issues, and three degraded checks stay at issues even at 0.0.
    const std::vector<Case> cases = {
        {summary_of(0, 0, 0), "100.0", "Operational"},
        {summary_of(3, 0, 0), "100.0", "Operational"},
        {summary_of(2, 0, 2), "50.0", "Major outage"},
        {summary_of(3, 0, 1), "75.0", "Issues"},
        {summary_of(1, 0, 2), "33.3", "Major outage"},
        {summary_of(2, 1, 0), "66.7", "Issues"},
        {summary_of(0, 3, 0), "0.0", "Issues"},
        {summary_of(0, 1, 1), "0.0", "Major outage"},
        {summary_of(39, 1, 0), "97.5", "Issues"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_availability(c.summary), c.availability) << c.summary.up_checks << "/" << c.summary.total_checks;
        EXPECT_EQ(overall_status_word(c.summary), c.overall) << c.summary.down_checks << "/" << c.summary.total_checks;
    }
}

TEST(TelegramTexts, AlertAndRecovery) {
    struct Case {
        std::string name;
        std::string text;
        std::string expected;
    };
    const auto down = result_of("web", CheckStatus::down, "connection refused", "203.0.113.5:443", std::nullopt, 1700000300);
    // Has no endpoint, so the alert must show "-" in its place.
    const auto degraded = result_of("dns", CheckStatus::degraded, "too few answers");
    const auto up = result_of("web", CheckStatus::up, "ok", "203.0.113.5:443", 42, 1700000900);
    const auto up_without_latency = result_of("web", CheckStatus::up, "ok");
    // The texts are built while the table is filled, and the loop below only compares them. The
    // count 4294967295 is the largest 32-bit unsigned value and must not come out negative or cut
    // short. An empty label leaves "Monitor: " with its trailing space, and a count of 1 still
    // reads "1 failed checks".
    const std::vector<Case> cases = {
        {"alert", build_alert_text("Web site", down, 3),
         "Castellavor alert\n\nMonitor: Web site\nStatus: DOWN\nConsecutive failures: 3\nMessage: connection refused\n"
         "Endpoint: 203.0.113.5:443\nObserved: 1700000300"},
        {"alert without endpoint", build_alert_text("dns", degraded, 4294967295u),
         "Castellavor alert\n\nMonitor: dns\nStatus: DEGRADED\nConsecutive failures: 4294967295\n"
         "Message: too few answers\nEndpoint: -\nObserved: 1700000000"},
        {"recovery", build_recovery_text("Web site", up, 4),
         "Castellavor recovery\n\nMonitor: Web site\nRecovered after 4 failed checks\nLatency: 42 ms\n"
         "Observed: 1700000900"},
        {"recovery without latency", build_recovery_text("", up_without_latency, 1),
         "Castellavor recovery\n\nMonitor: \nRecovered after 1 failed checks\nLatency: -\nObserved: 1700000000"},
        {"help", telegram_help_text(), "Castellavor bot commands:\n/start\n/status\n/summary\n/help"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.text, c.expected) << c.name;
}

TEST(TelegramTexts, StatusSummary) {
    const CheckLabelMap labels = {{"a", "Alpha"}, {"b", "Bravo"}};
    std::vector<CheckResult> ten_failing;
    // Even numbers are down and odd ones degraded, five of each, to match summary_of(0, 5, 5).
    for (int i = 0; i < 10; ++i)
        ten_failing.push_back(result_of("f" + std::to_string(i), i % 2 ? CheckStatus::degraded : CheckStatus::down,
                                        "m" + std::to_string(i)));
    struct Case {
        std::string name;
        SnapshotSummary summary;
        std::vector<CheckResult> results;
        std::string expected;
    };
    // The counts come from the summary and the affected lines from the results that are not up;
    // without such results the heading is left out too. "d" has no label, so its id is printed. Of
    // ten failing checks f0 to f7 are listed, and f8 and f9 are dropped with no note about them.
    const std::vector<Case> cases = {
        {"nothing", summary_of(0, 0, 0), {},
         "Node status\nOverall: Operational\nAvailability: 100.0%\nTotal: 0 | Up: 0 | Degraded: 0 | Down: 0\n"
         "Updated: 1700000100"},
        {"all up", summary_of(2, 0, 0), {result_of("a", CheckStatus::up), result_of("b", CheckStatus::up)},
         "Node status\nOverall: Operational\nAvailability: 100.0%\nTotal: 2 | Up: 2 | Degraded: 0 | Down: 0\n"
         "Updated: 1700000100"},
        {"two of four down", summary_of(2, 0, 2),
         {result_of("a", CheckStatus::down, "timed out"), result_of("b", CheckStatus::up),
          result_of("c", CheckStatus::up), result_of("d", CheckStatus::down, "refused")},
         "Node status\nOverall: Major outage\nAvailability: 50.0%\nTotal: 4 | Up: 2 | Degraded: 0 | Down: 2\n"
         "Updated: 1700000100\nAffected monitors:\n- Alpha [DOWN]: timed out\n- d [DOWN]: refused"},
        {"first eight affected only", summary_of(0, 5, 5), ten_failing,
         "Node status\nOverall: Major outage\nAvailability: 0.0%\nTotal: 10 | Up: 0 | Degraded: 5 | Down: 5\n"
         "Updated: 1700000100\nAffected monitors:\n- f0 [DOWN]: m0\n- f1 [DEGRADED]: m1\n- f2 [DOWN]: m2\n"
         "- f3 [DEGRADED]: m3\n- f4 [DOWN]: m4\n- f5 [DEGRADED]: m5\n- f6 [DOWN]: m6\n- f7 [DEGRADED]: m7"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(build_status_summary_text(titled("Node"), c.summary, c.results, labels), c.expected) << c.name;
}

TEST(TelegramTexts, MonitorOverview) {
    std::vector<CheckResult> fifteen_up, thirteen_down;
    std::string twelve_up_lines, twelve_down_lines;
    // The expected lines stop at 12, the most a section lists, so 15 monitors leave "…and 3 more".
    for (int i = 1; i <= 15; ++i) {
        fifteen_up.push_back(result_of("u" + std::to_string(i), CheckStatus::up));
        if (i <= 12) twelve_up_lines += "\n• u" + std::to_string(i);
    }
    // One past the limit, the smallest list that needs the closing "more" line. Only the second
    // entry is degraded, which matches summary_of(0, 1, 12).
    for (int i = 1; i <= 13; ++i) {
        thirteen_down.push_back(result_of("d" + std::to_string(i), i == 2 ? CheckStatus::degraded : CheckStatus::down));
        if (i <= 12) twelve_down_lines += "\n• d" + std::to_string(i) + (i == 2 ? " (DEGRADED)" : " (DOWN)");
    }
    std::vector<CheckResult> mixed = {result_of("a", CheckStatus::down), result_of("b", CheckStatus::up)};
    const CheckLabelMap labels = {{"a", "Alpha"}, {"b", "Bravo"}};
    const std::string head = "Node status\nAvailability: ";
    struct Case {
        std::string name;
        SnapshotSummary summary;
        std::vector<CheckResult> results;
        std::string expected;
    };
    // The first case has a summary claiming three checks but an empty result list: the list
    // decides, and the counts are left out altogether. Degraded monitors are listed with the down
    // ones, and a section without entries loses its heading as well.
    const std::vector<Case> cases = {
        {"no results", summary_of(3, 0, 0), {},
         "Node status\n\nNo monitors found yet. Add a monitor in the panel to get updates."},
        {"fifteen up", summary_of(15, 0, 0), fifteen_up,
         head + "100.0%\nTotal: 15 | Up: 15 | Degraded: 0 | Down: 0\nUpdated: 1700000100\n\nActive monitors:" +
             twelve_up_lines + "\n…and 3 more"},
        {"thirteen failing", summary_of(0, 1, 12), thirteen_down,
         head + "0.0%\nTotal: 13 | Up: 0 | Degraded: 1 | Down: 12\nUpdated: 1700000100\n\nNon-active monitors:" +
             twelve_down_lines + "\n…and 1 more"},
        {"mixed", summary_of(1, 0, 1), mixed,
         head + "50.0%\nTotal: 2 | Up: 1 | Degraded: 0 | Down: 1\nUpdated: 1700000100\n\nActive monitors:\n• Bravo\n\n"
                "Non-active monitors:\n• Alpha (DOWN)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(build_monitor_overview_text(titled("Node"), c.summary, c.results, labels), c.expected) << c.name;
}

TEST(TelegramTexts, CommandReplies) {
    const AppSettings settings = titled("Node");
    // One up check is enough to tell the two builders apart, since only the status summary has an
    // "Overall:" line. Swapping the replies to start and status would therefore fail.
    const SnapshotSummary summary = summary_of(1, 0, 0);
    const std::vector<CheckResult> results = {result_of("a", CheckStatus::up)};
    const CheckLabelMap labels;
    EXPECT_EQ(build_bot_command_reply(BotCommand::help, settings, summary, results, labels), telegram_help_text());
    EXPECT_EQ(build_bot_command_reply(BotCommand::start, settings, summary, results, labels),
              build_monitor_overview_text(settings, summary, results, labels));
    EXPECT_EQ(build_bot_command_reply(BotCommand::status, settings, summary, results, labels),
              build_status_summary_text(settings, summary, results, labels));
    // An unknown command is answered with the help text after a short notice, spelled out here in
    // full.
    EXPECT_EQ(build_bot_command_reply(BotCommand::unknown, settings, summary, results, labels),
              "Unknown command.\n\nCastellavor bot commands:\n/start\n/status\n/summary\n/help");
}

}  // namespace
}  // namespace castellavor
