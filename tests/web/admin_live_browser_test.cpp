// The monitors page's analytics dialog and the overview's live metrics in a real browser: the
// real binary in a network namespace with 30 hours of seeded history of one monitor, driven by
// tests/browser/admin_live.mjs in the same namespace.
#include "public_node.hpp"
#include "support/admin_browser.hpp"

#include "model/check_result.hpp"
#include "model/ui_language.hpp"
#include "storage/snapshots.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <string>
#include <nlohmann/json.hpp>

namespace castellavor {
namespace {

using testing::NetworkNamespace;
using testing::NodeInstance;

// Seconds between neighbouring points. The point counts, the rounding of `now` and the one-hour
// window in the test all build on it.
constexpr uint64_t kStep = 300;
// 360 * 300 s is 108000 s, longer than one day on purpose of the counts: the day must show fewer
// points than the month, which holds all 360.
constexpr uint64_t kSeededPoints = 360;  // 30 hours

// The id goes into the JSON text unescaped, so it must hold no quote or backslash; sql_quote only
// protects the finished text inside the SQL statement.
std::string disabled_check(const std::string& id, const std::string& label) {
    return "INSERT INTO checks (check_id, label, kind, enabled, public_visible, display_group, check_json, "
           "created_at_unix, updated_at_unix) VALUES (" +
           sql_quote(id) + ", " + sql_quote(label) + ", 'tcp', 0, 0, '', " +
           sql_quote(R"({"kind":"tcp","id":")" + id + R"(","target":"127.0.0.1","port":9})") + ", 1, 1);";
}

// Point k lies k steps before `now`: every twelfth one down (no latency), every twelfth
// degraded, the rest up with latencies between 20 and 79 ms.
CheckResult seeded_point(uint64_t now, uint64_t k) {
    // 37 and 60 share no factor, so the latencies take 60 different values before they repeat: k =
    // 0 gives 20, k = 1 gives 57, k = 2 gives 34. The status is left at its default here and
    // changed only below.
    CheckResult result{.id = "edge-api", .kind = "tcp", .message = "connected", .observed_at_unix = now - k * kStep,
                       .duration_ms = 15, .latency_ms = 20 + (k * 37) % 60, .ip_version = "any",
                       .endpoint = "203.0.113.7:443", .details = {}};
    if (k % 12 == 5) {
        result.status = CheckStatus::down;
        // Without a latency the point still counts as a point, but not in with_latency.
        result.latency_ms.reset();
        result.message = "connection refused";
    } else if (k % 12 == 9) {
        result.status = CheckStatus::degraded;
        // Gives 180 to 240 ms, well above the points that are up: k = 9 gives 180 + 2 * 10 = 200.
        result.latency_ms = 180 + k % 7 * 10;
    }
    return result;
}

// Every point, and three hours back one snapshot damaged on disk, which the day counts as unreadable.
std::string seeded_history(uint64_t now) {
    // The results are cut off in the middle of the JSON. The extra second puts the row just before
    // point 36 (36 * 300 = 10800 s), so it shares its time with no seeded point.
    std::string sql = "INSERT INTO snapshots (created_at_unix, overall_status, system_json, results_json, "
                      "summary_json) VALUES (" + std::to_string(now - 3 * 3600 - 1) + ", 'up', '{}', '[{\"id\":', '{}');\n";
    for (uint64_t k = 0; k < kSeededPoints; ++k) {
        const CheckResult point = seeded_point(now, k);
        // overall_status is 'up' even for points that are down; the status of the point itself is
        // only in results_json.
        sql += "INSERT INTO snapshots (created_at_unix, overall_status, system_json, results_json, summary_json) "
               "VALUES (" +
               std::to_string(point.observed_at_unix) + ", 'up', '{}', " + sql_quote(snapshot_results_json({point})) +
               ", '{}');\n";
    }
    return sql;
}

// What the dialog must show for the last day (points k = 0 .. 288).
nlohmann::json expected_day(uint64_t now) {
    int points = 0, up = 0, with_latency = 0;
    // Both ends count, so the day has 86400 / 300 + 1 = 289 points. 24 are down (k = 5 to 281) and
    // 24 degraded (k = 9 to 285), which leaves 241 up, 265 with a latency and an availability of
    // 83.39%.
    for (uint64_t k = 0; k * kStep <= 86400; ++k) {
        const CheckResult point = seeded_point(now, k);
        ++points;
        up += point.status == CheckStatus::up;
        with_latency += point.latency_ms.has_value();
    }
    char availability[32];
    // Degraded points lower the availability as much as down ones. k = 0 is counted in each case,
    // so the divisor is never zero.
    std::snprintf(availability, sizeof availability, "%.2f%%", 100.0 * up / points);
    return {{"points", points}, {"with_latency", with_latency}, {"availability", availability}};
}

class AdminLiveBrowser : public ::testing::TestWithParam<UiLanguage> {};

TEST_P(AdminLiveBrowser, AnalyticsDialogAndLiveMetrics) {
    const std::string language(ui_language_code(GetParam()));
    const bool persian = GetParam() == UiLanguage::Persian;
    NetworkNamespace ns;
    NodeInstance node(&ns);
    const nlohmann::json summary = node.init();
    // Rounded down to a whole step, so each seeded time is a multiple of 300; the real clock may
    // be up to 299 s ahead.
    const uint64_t now = static_cast<uint64_t>(std::time(nullptr)) / kStep * kStep;
    // Runs before the node starts, so the service finds just these two checks and the whole
    // history in place. "quiet" gets no points.
    node.sql("DELETE FROM checks;" + disabled_check("edge-api", "Edge API") + disabled_check("quiet", "Quiet one") +
             seeded_history(now));
    node.start({{"CASTELLAVOR_RELEASE_BASE_URL", "http://127.0.0.1:1"}});
    // The seeded snapshots are read into the history by the service in the background.
    ASSERT_TRUE(NodeInstance::wait_until(
        [&] {
            // The newest snapshot id is read again at each poll, so a snapshot added meanwhile
            // must be covered too.
            return node.rows("SELECT (SELECT count(*) FROM history_gaps) = 0 AND known_through >= "
                             "(SELECT MAX(id) FROM snapshots) AS filled FROM history_progress;")[0]["filled"] == 1;
        },
        std::chrono::minutes(3)));

    nlohmann::json input = testing::admin_sign_in(summary);
    // The hour starts at point 60 and, with both ends counted, reaches point 48: 3600 / 300 + 1 =
    // 13 points, clear of the damaged row near point 36. That row is the 1 in the "unreadable"
    // text, and it is not part of month_points.
    input.update({
        {"db", node.db_path()},
        {"now", now},
        {"check_id", "edge-api"},
        {"label", "Edge API"},
        {"quiet_check_id", "quiet"},
        {"hour_from", now - 60 * kStep},
        {"hour_points", 13},
        {"day", expected_day(now)},
        {"month_points", kSeededPoints},
        {"texts",
         {{language,
           {{"empty", persian ? "برای این بازه داده\u200cای ثبت نشده است." : "No data was recorded for this range."},
            {"unreadable", persian ? "نقطه\u200cهای ذخیره\u200cشده\u200cای که خوانده نشدند و کنار گذاشته شدند: 1"
                                   : "Stored points left out because they could not be read: 1"},
            {"preparing", persian ? "تاریخچه\u200cی این بازه در حال آماده\u200cسازی است (11٪ انجام شده) و "
                                    "به\u200cزودی همین\u200cجا نمایش داده می\u200cشود."
                                  : "The history of this range is being prepared (11% done) and will show here "
                                    "shortly."},
            {"download", persian ? "نرخ دریافت فعلی" : "Current download rate"},
            {"live_failure",
             persian ? "به\u200cروزرسانی زنده متریک\u200cها با خطا روبه\u200cرو شد." : "Live metric refresh failed."}}}}},
    });
    testing::expect_admin_browser_script_passes(
        ns, node, {.file = "admin_live.mjs", .language = language, .input = input,
                   .screenshots = {"analytics-dialog", "analytics-dialog-empty", "analytics-dialog-preparing"},
                   .extra_args = {}});
}

// The last argument names each case by its language instead of its index.
INSTANTIATE_TEST_SUITE_P(BothLanguages, AdminLiveBrowser, ::testing::Values(UiLanguage::English, UiLanguage::Persian),
                         [](const auto& info) { return info.param == UiLanguage::English ? "English" : "Persian"; });

}  // namespace
}  // namespace castellavor
