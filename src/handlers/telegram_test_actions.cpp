/*
 * Runs the Telegram tests of the notifications page and reports each outcome as a flash on a
 * redirect. The test message goes through settings, chat ids, check labels and the newest
 * snapshot, and the first of these that fails ends the request before anything is sent. The bot
 * and proxy tests need no chat: they make one API call and report whether it was answered. Nothing
 * is kept between requests, since each handler loads the settings afresh.
 */
#include "handlers/telegram_test_actions.hpp"

#include "monitor/monitor_cycle.hpp"
#include "monitor/telegram_client.hpp"
#include "monitor/telegram_texts.hpp"
#include "handlers/flash_notices.hpp"
#include "storage/checks_table.hpp"
#include "storage/settings.hpp"
#include "storage/history_aliases.hpp"
#include "storage/snapshots.hpp"
#include "util/clock.hpp"
#include "util/text.hpp"

#include <limits>
#include <nlohmann/json.hpp>

namespace castellavor {
namespace {

constexpr std::string_view kNotificationsPage = "/admin/notifications";

HttpResponse back_to_notifications(const HttpRequest& request, std::string_view flash) {
    return redirect_with_flash(request.form, kNotificationsPage, flash);
}

struct StatusView {
    SnapshotSummary summary;
    std::vector<CheckResult> results;
};

// The newest stored snapshot as the test message shows it; all zero before the first cycle.
Result<StatusView> newest_status(const std::string& db_path) {
    auto snapshot = latest_snapshot(db_path);
    if (!snapshot) return fail(snapshot.error());
    StatusView view;
    // Two layers are checked: a failed read was returned above as an error, while an empty
    // optional means that no snapshot is stored yet. That case still succeeds, stamped with the
    // current time because there is no snapshot time to show.
    if (!*snapshot) {
        view.summary.observed_at_unix = unix_now();
        return view;
    }
    const StoredSnapshot& newest = **snapshot;
    auto aliases = load_history_aliases(db_path);
    if (!aliases) return fail(aliases.error());
    // Results that cannot be read do not fail the test; the list stays empty and the message is
    // still built.
    if (auto results = read_attributed_results(*aliases, newest.id, newest.results_json))
        view.results = std::move(*results);
    auto summary = parse_snapshot_summary_json(newest.summary_json);
    // The stored summary wins. If it does not parse, the counts are made again from the results
    // read above, so this must come after them; with those unreadable too, it summarizes an empty
    // list under the snapshot's creation time.
    view.summary = summary ? *summary : summarize_results(view.results, newest.created_at_unix);
    return view;
}

}  // namespace

HttpResponse handle_telegram_test_message(const AppContext& context, const HttpRequest& request) {
    auto settings = load_settings(context.db_path);
    if (!settings) return back_to_notifications(request, settings.error());
    if (trim(settings->telegram_bot_token).empty()) return back_to_notifications(request, "telegram bot token is not configured");
    const std::vector<std::string> chats = parse_telegram_admin_ids(settings->telegram_admin_chat_id);
    if (chats.empty()) return back_to_notifications(request, "telegram admin numeric ids are not configured");
    auto checks = list_checks(context.db_path);
    if (!checks) return back_to_notifications(request, checks.error());
    CheckLabelMap labels;
    // Labels are keyed by check id so that the text builder can name the results; a repeated id
    // would keep the last label.
    for (const StoredCheck& check : *checks) labels[check.check_id] = check.label;
    auto status = newest_status(context.db_path);
    if (!status) return back_to_notifications(request, status.error());

    const std::string message = "Castellavor test message\n\n" +
                                build_status_summary_text(*settings, status->summary, status->results, labels);
    std::uint32_t delivered = 0;
    std::string last_error;  // the chat and why, of the last chat the message did not reach
    for (const std::string& chat : chats) {
        // A failed chat does not stop the loop, so the remaining chats still get the message. Each
        // failure overwrites the one before: if the second and third of three chats fail,
        // `delivered` is 1 and the flash names the third.
        if (auto sent = send_telegram_message(*settings, chat, message); !sent) last_error = chat + ": " + sent.error();
        else if (delivered < std::numeric_limits<std::uint32_t>::max()) ++delivered;
    }
    // Every failure stores at least ": ", so an empty text proves that all chats were reached.
    if (last_error.empty()) return back_to_notifications(request, "telegram_test_sent");
    // Some chats but not all is a partial outcome that names a chat it missed.
    if (delivered > 0) return back_to_notifications(request, "telegram_test_partly_sent:" + last_error);
    return back_to_notifications(request, "telegram_test_not_delivered:" + last_error);
}

HttpResponse handle_telegram_bot_test(const std::string& db_path, const HttpRequest& request) {
    auto settings = load_settings(db_path);
    if (!settings) return back_to_notifications(request, settings.error());
    if (trim(settings->telegram_bot_token).empty()) return back_to_notifications(request, "telegram bot token is not configured");
    // getMe only returns the bot's own identity, so it tests the token and the connection without
    // posting to a chat.
    auto reply = call_telegram_api(*settings, "getMe", nlohmann::json::object());
    if (!reply) return back_to_notifications(request, "telegram bot test failed: " + reply.error());
    return back_to_notifications(request, "telegram bot test succeeded");
}

HttpResponse handle_telegram_socks_test(const std::string& db_path, const HttpRequest& request) {
    auto settings = load_settings(db_path);
    if (!settings) return back_to_notifications(request, settings.error());
    if (trim(settings->telegram_bot_token).empty()) return back_to_notifications(request, "telegram bot token is not configured");
    if (trim(settings->telegram_socks5_host).empty()) return back_to_notifications(request, "telegram socks5 host is not configured");
    // The same getMe call, but with the proxy test mode. The timeout is spelled out only because
    // the mode is the parameter after it. The host check above keeps a missing proxy setting from
    // being reported as a failed connection.
    auto reply = call_telegram_api(*settings, "getMe", nlohmann::json::object(), kTelegramRequestTimeout,
                                   TelegramProxyUse::ProxyTest);
    if (!reply) return back_to_notifications(request, "telegram socks5 proxy test failed: " + reply.error());
    return back_to_notifications(request, "telegram socks5 proxy test succeeded");
}

}  // namespace castellavor
