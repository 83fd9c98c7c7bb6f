/*
 * Checks how a getUpdates reply becomes a list of commands to answer, using JSON built in memory
 * and no network. A message text is cut down to its command word, the word is classified, and
 * plan_bot_updates() combines this with the administrator list and the stored offset. Two things
 * are kept apart: which updates get an answer, and how far the offset moves, since ignored updates
 * must be passed over too.
 */
#include "monitor/telegram_client.hpp"
#include "monitor/telegram_updates.hpp"
#include "util/json_text.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace castellavor {
namespace {

using nlohmann::json;

// Takes the chat id and text as raw JSON so that cases can pass wrong types, such as a fractional
// id or a numeric text.
json message_update(std::int64_t update_id, const json& chat_id, const json& text) {
    return {{"update_id", update_id}, {"message", {{"chat", {{"id", chat_id}}}, {"text", text}}}};
}

TEST(TelegramUpdates, RequestBodyEncoding) {
    // The comparison is on text, and nlohmann::json sorts object keys, hence the alphabetical
    // order. A timeout of 0 asks the Bot API to answer at once instead of holding the poll open.
    EXPECT_EQ(json_compact(bot_updates_request(42)), R"({"allowed_updates":["message"],"offset":42,"timeout":0})");
}

TEST(TelegramUpdates, CommandWords) {
    // The word ends at the first whitespace, including a no-break space, or at the first "@", so
    // "@bot /status" gives an empty word. Lowercasing covers ASCII only: "/ÉTAT" keeps its É.
    const std::vector<std::pair<std::string, std::string>> words = {
        {"/Status@castellavor_bot extra words", "/status"},
        {"/start", "/start"},
        {"/HELP\tnow", "/help"},
        {"Hello there", "hello"},
        {"@bot /status", ""},
        {"/summary@a@b", "/summary"},
        {"/ÉTAT", "/État"},
        {"/status\xC2\xA0more", "/status"},
    };
    for (const auto& [text, word] : words) EXPECT_EQ(bot_command_word(text), word) << text;

    // Words must match exactly, slash included; a prefix such as "/stat" is unknown.
    const std::vector<std::pair<std::string, BotCommand>> commands = {
        {"/help", BotCommand::help},       {"/start", BotCommand::start},     {"/status", BotCommand::status},
        {"/summary", BotCommand::status},  {"/overall", BotCommand::status},  {"", BotCommand::unknown},
        {"hello", BotCommand::unknown},    {"/stat", BotCommand::unknown},    {"status", BotCommand::unknown},
    };
    for (const auto& [word, command] : commands) EXPECT_EQ(classify_bot_command(word), command) << word;
}

TEST(TelegramUpdates, OffsetAdvancesPastEveryUpdate) {
    struct Case {
        std::string name;
        json reply;
        std::int64_t stored;
        std::int64_t next;
    };
    // The next offset is the larger of the stored one and the highest valid id plus one: ids 9 and
    // 7 give 10, while id 3 leaves 17 alone. Strings, fractions and numbers beyond the signed
    // 64-bit range are skipped. The largest id stays as it is, because adding one would overflow.
    const std::vector<Case> cases = {
        {"two updates", {{"ok", true}, {"result", {message_update(40, 1, "x"), message_update(41, 2, "y")}}}, 0, 42},
        {"no updates", {{"ok", true}, {"result", json::array()}}, 17, 17},
        {"result missing", {{"ok", true}}, 17, 17},
        {"result not an array", {{"ok", true}, {"result", {{"update_id", 99}}}}, 17, 17},
        {"older ids never lower it", {{"ok", true}, {"result", {{{"update_id", 3}}}}}, 17, 17},
        {"out of order", {{"ok", true}, {"result", {{{"update_id", 9}}, {{"update_id", 7}}}}}, 0, 10},
        {"non-objects and odd ids skipped",
         {{"ok", true},
          {"result", {5, "x", {{"update_id", "50"}}, {{"update_id", 50.0}}, {{"update_id", 9223372036854775808ull}}}}},
         1,
         1},
        {"negative id", {{"ok", true}, {"result", {{{"update_id", -5}}}}}, -10, -4},
        {"largest id", {{"ok", true}, {"result", {{{"update_id", 9223372036854775807ll}}}}}, 0, 9223372036854775807ll},
    };
    for (const auto& c : cases) EXPECT_EQ(plan_bot_updates(c.reply, c.stored, {"1"}).next_offset, c.next) << c.name;
}

TEST(TelegramUpdates, OnlyAdministratorChatsWithTextGetAnswers) {
    // Commas and spaces both separate ids, and "+0012345" is normalized to "12345", which is why
    // update 1 matches.
    const auto admins = parse_telegram_admin_ids("+0012345, -1001234567890 777");
    const json reply = {
        {"ok", true},
        {"result",
         {
             message_update(1, 12345, "/Status@castellavor_bot extra words"),
             message_update(2, -1001234567890, "/start"),
             message_update(3, "777", "hello"),
             message_update(4, 12345, " \t\n"),
             message_update(5, 999, "/status"),
             message_update(6, 12345.0, "/status"),
             message_update(7, "0012345", "/status"),
             message_update(8, 12345, 42),
             {{"update_id", 9}, {"message", {{"chat", {{"type", "private"}}}, {"text", "/status"}}}},
             {{"update_id", 10}, {"message", "text"}},
             {{"update_id", 11}, {"edited_message", {{"chat", {{"id", 12345}}}, {"text", "/status"}}}},
             message_update(12, 777, "/HELP"),
         }},
    };
    const auto plan = plan_bot_updates(reply, 0, admins);
    // Update 12 is the highest, so the offset passes the ignored updates as well.
    EXPECT_EQ(plan.next_offset, 13);
    // Updates 1, 2, 3 and 12 remain. A chat id sent as a string is accepted when it equals the
    // normalized form, so "777" passes and "0012345" does not.
    ASSERT_EQ(plan.requests.size(), 4u);
    EXPECT_EQ(plan.requests[0].chat_id, "12345");
    EXPECT_EQ(plan.requests[0].command, BotCommand::status);
    EXPECT_EQ(plan.requests[1].chat_id, "-1001234567890");
    EXPECT_EQ(plan.requests[1].command, BotCommand::start);
    EXPECT_EQ(plan.requests[2].chat_id, "777");
    EXPECT_EQ(plan.requests[2].command, BotCommand::unknown);
    EXPECT_EQ(plan.requests[3].chat_id, "777");
    EXPECT_EQ(plan.requests[3].command, BotCommand::help);
}

}  // namespace
}  // namespace castellavor
