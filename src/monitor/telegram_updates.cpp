/*
 * Turns a getUpdates reply into the next poll offset and the list of commands to answer. Each
 * update is read twice and independently: once for its id, which moves the offset, and once for a
 * command from an administrator chat. An update that asks for nothing therefore still moves the
 * offset on. Values of an unexpected JSON type are checked for and skipped, so one odd update does
 * not stop the rest.
 */
#include "monitor/telegram_updates.hpp"

#include "util/json_text.hpp"
#include "util/text.hpp"
#include "util/text_split.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <nlohmann/json.hpp>

namespace castellavor {
namespace {

// The update's id plus one, when the id is an integer within the signed 64-bit range.
std::optional<std::int64_t> offset_after(const nlohmann::json& update) {
    const auto id = update.find("update_id");
    if (id == update.end()) return std::nullopt;
    std::int64_t value = 0;
    // Unsigned is tested first because nlohmann's is_number_integer is also true for unsigned
    // values, and one above the signed maximum must be refused before the cast.
    if (id->is_number_unsigned()) {
        const auto unsigned_value = id->get<std::uint64_t>();
        if (unsigned_value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        value = static_cast<std::int64_t>(unsigned_value);
    } else if (id->is_number_integer()) {
        value = id->get<std::int64_t>();
    } else {
        return std::nullopt;
    }
    // The largest id cannot be passed; polling from it again is the nearest offset.
    return value == std::numeric_limits<std::int64_t>::max() ? value : value + 1;
}

// Gives the id as text so it can be compared with the administrator ids, which are strings; a
// numeric -1001 and the string "-1001" come out the same.
std::string chat_id_text(const nlohmann::json& id) {
    if (id.is_string()) return id.get<std::string>();
    if (id.is_number_unsigned()) return std::to_string(id.get<std::uint64_t>());
    if (id.is_number_integer()) return std::to_string(id.get<std::int64_t>());
    return json_compact(id);
}

// The command asked in one update from an administrator chat, if any.
std::optional<BotCommandRequest> command_of(const nlohmann::json& update, const std::vector<std::string>& admin_ids) {
    const auto message = update.find("message");
    if (message == update.end() || !message->is_object()) return std::nullopt;
    const auto chat = message->find("chat");
    if (chat == message->end() || !chat->is_object()) return std::nullopt;
    const auto id = chat->find("id");
    if (id == chat->end()) return std::nullopt;
    std::string chat_id = chat_id_text(*id);
    // The match is on the exact text, and a chat not on the list yields no request, so it gets no
    // "unknown command" reply either.
    if (std::find(admin_ids.begin(), admin_ids.end(), chat_id) == admin_ids.end()) return std::nullopt;
    const auto text = message->find("text");
    // get_ref refers to the string inside the update, so the view does not point at a temporary
    // copy.
    const std::string_view trimmed = text != message->end() && text->is_string()
                                         ? trim(text->get_ref<const std::string&>())
                                         : std::string_view();
    // A message without text, or with blanks only, is no request; ordinary words such as "hello"
    // go on and become an unknown command.
    if (trimmed.empty()) return std::nullopt;
    return BotCommandRequest{std::move(chat_id), classify_bot_command(bot_command_word(trimmed))};
}

}  // namespace

nlohmann::json bot_updates_request(std::int64_t offset) {
    return {{"offset", offset}, {"timeout", 0}, {"allowed_updates", nlohmann::json::array({"message"})}};
}

std::string bot_command_word(std::string_view trimmed_text) {
    const auto words = split_white_space(trimmed_text);
    // Guards against text with no words, since front() on an empty vector is undefined.
    const std::string_view first = words.empty() ? std::string_view() : words.front();
    // Without an "@", find gives npos and substr keeps the whole word; "/Status@SomeBot now"
    // becomes "/status".
    return to_lower_ascii(first.substr(0, first.find('@')));
}

// Compares exactly, so the word must already be lower-cased and without its suffix, as
// bot_command_word returns it.
BotCommand classify_bot_command(std::string_view command_word) {
    if (command_word == "/help") return BotCommand::help;
    if (command_word == "/start") return BotCommand::start;
    if (command_word == "/status" || command_word == "/summary" || command_word == "/overall") return BotCommand::status;
    return BotCommand::unknown;
}

BotUpdatesPlan plan_bot_updates(const nlohmann::json& reply, std::int64_t stored_offset,
                                const std::vector<std::string>& admin_ids) {
    // Starting from the stored offset means each early return leaves the poll position unchanged.
    BotUpdatesPlan plan{stored_offset, {}};
    if (!reply.is_object()) return plan;
    const auto result = reply.find("result");
    if (result == reply.end() || !result->is_array()) return plan;
    for (const auto& update : *result) {
        if (!update.is_object()) continue;
        // Taking the maximum keeps the offset from going back, whatever the order of the updates:
        // stored 10 with ids 12 and 11 gives 13.
        if (auto offset = offset_after(update)) plan.next_offset = std::max(plan.next_offset, *offset);
        if (auto request = command_of(update, admin_ids)) plan.requests.push_back(std::move(*request));
    }
    return plan;
}

}  // namespace castellavor
