#pragma once

// The texts the bot sends: alerts, recoveries, help and the two status texts. Pure functions
// of their inputs, shared by the monitor's Telegram cycle and the panel's test message.

#include "model/check_result.hpp"
#include "monitor/check_label_map.hpp"
#include "monitor/snapshot_summary.hpp"
#include "monitor/telegram_updates.hpp"
#include "storage/settings.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace castellavor {

// The check's label, or the check id itself when the map has none.
std::string lookup_label_or_key(const CheckLabelMap& labels, std::string_view check_id);

// "UP", "DOWN" or "DEGRADED".
std::string_view check_status_word(CheckStatus status);

// Up checks of all checks in percent with one decimal ("97.5"); "100.0" with no checks.
std::string format_availability(const SnapshotSummary& summary);

// "Operational", "Issues" or "Major outage".
std::string_view overall_status_word(const SnapshotSummary& summary);

std::string build_alert_text(std::string_view label, const CheckResult& result, std::uint32_t failures);
std::string build_recovery_text(std::string_view label, const CheckResult& result, std::uint32_t failures);
std::string telegram_help_text();

// Reply to "/status", "/summary" and "/overall", and the body of the panel's test message.
std::string build_status_summary_text(const AppSettings& settings, const SnapshotSummary& summary,
                                      const std::vector<CheckResult>& results, const CheckLabelMap& labels);

// Reply to "/start".
std::string build_monitor_overview_text(const AppSettings& settings, const SnapshotSummary& summary,
                                        const std::vector<CheckResult>& results, const CheckLabelMap& labels);

// The reply to a command from an administrator chat.
std::string build_bot_command_reply(BotCommand command, const AppSettings& settings, const SnapshotSummary& summary,
                                    const std::vector<CheckResult>& results, const CheckLabelMap& labels);

}  // namespace castellavor
