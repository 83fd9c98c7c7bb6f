#pragma once

// Reading the bot's pending updates: which administrator chats asked for what, and the
// offset of the next poll. Pure functions over the getUpdates reply; sending is the caller's.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace castellavor {

enum class BotCommand { help, start, status, unknown };

// The body of the getUpdates request for the given offset.
nlohmann::json bot_updates_request(std::int64_t offset);

// The command word of a trimmed, non-empty message text: its first word without any
// "@botname" suffix, ASCII letters lower-cased.
std::string bot_command_word(std::string_view trimmed_text);

// What the command word asks for; anything unknown (also an empty word) is `unknown`.
BotCommand classify_bot_command(std::string_view command_word);

struct BotCommandRequest {
    std::string chat_id;  // the chat id text the reply goes to
    BotCommand command;
};

struct BotUpdatesPlan {
    std::int64_t next_offset = 0;
    std::vector<BotCommandRequest> requests;  // in update order
};

// Advances the offset past every update of the reply's "result" array and picks the
// commands sent from administrator chats (`admin_ids` as parse_telegram_admin_ids gives it).
// A reply without such an array keeps the stored offset.
BotUpdatesPlan plan_bot_updates(const nlohmann::json& reply, std::int64_t stored_offset,
                                const std::vector<std::string>& admin_ids);

}  // namespace castellavor
