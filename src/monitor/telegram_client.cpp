/*
 * Carries out one Bot API call as one curl run and reads the administrator chat IDs from their
 * setting. A call first checks the token and proxy host, then encodes the body and hands curl
 * fixed arguments plus a configuration text. Failures are told apart in order: curl did not start,
 * the answer was too large, curl failed, or Telegram refused. Settings are trimmed wherever they
 * are used, so blank text counts as unset. Chat IDs are brought to one spelling, which lets plain
 * text comparison find duplicates.
 */
#include "monitor/telegram_client.hpp"

#include "model/check_save_rules.hpp"
#include "probes/curl_output.hpp"
#include "util/json_text.hpp"
#include "util/net.hpp"
#include "util/outside_json.hpp"
#include "util/process.hpp"
#include "util/service_urls.hpp"
#include "util/text.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>

namespace castellavor {
namespace {

constexpr std::string_view kStartFailurePrefix = "failed to execute curl: ";
// A full page of updates is well under a MiB; the ceiling leaves room for long messages.
constexpr std::size_t kTelegramAnswerLimit = 8 * 1024 * 1024;

bool uses_proxy(const AppSettings& settings) { return !trim(settings.telegram_socks5_host).empty(); }

std::string telegram_request_url(const AppSettings& settings, std::string_view method) {
    return service_url(OutsideService::Telegram,
                       "/bot" + std::string(trim(settings.telegram_bot_token)) + "/" + std::string(trim(method)));
}

// The runner names the program in its start failure; this client has its own wording.
std::string start_failure_text(const std::string& runner_error) {
    // "failed to execute curl: X" becomes "failed to execute curl for telegram api: X"; an error
    // without that prefix is kept whole.
    std::string_view cause = runner_error;
    if (cause.starts_with(kStartFailurePrefix)) cause.remove_prefix(kStartFailurePrefix.size());
    return "failed to execute curl for telegram api: " + std::string(cause);
}

bool is_piece_separator(char c) {
    return c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == ',' || c == ';';
}

// A signed 64-bit decimal: one optional sign, then digits only.
std::optional<std::string> canonical_chat_id(std::string_view piece) {
    // Sign and magnitude are handled apart because the lowest signed 64-bit value has a magnitude
    // that does not fit the signed type.
    bool negative = false;
    if (!piece.empty() && (piece.front() == '+' || piece.front() == '-')) {
        negative = piece.front() == '-';
        piece.remove_prefix(1);
    }
    // A lone sign leaves nothing to read, and a second plus is refused here, so "+", "++5" and
    // "-+5" are no IDs.
    if (piece.empty() || piece.front() == '+') return std::nullopt;
    std::uint64_t magnitude = 0;
    if (!parse_unsigned_decimal(piece, magnitude)) return std::nullopt;
    // The negative side reaches one further: -9223372036854775808 is accepted, while
    // 9223372036854775808 without the minus is not.
    const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : std::numeric_limits<std::int64_t>::max();
    if (magnitude > limit) return std::nullopt;
    // "-0" and "+0" both become "0", and below "+42" becomes "42", so different spellings of one
    // ID end up equal.
    if (magnitude == 0) return "0";
    return (negative ? "-" : "") + std::to_string(magnitude);
}

}  // namespace

std::vector<std::string> telegram_curl_arguments(std::chrono::seconds max_time) {
    // The content type has to be given, since curl labels posted data as a URL-encoded form by
    // default.
    return {"--silent",  "--show-error", "--max-time", std::to_string(max_time.count()),
            "--request", "POST",         "--header",   "Content-Type: application/json"};
}

std::string telegram_curl_config(const AppSettings& settings, std::string_view method, std::string_view encoded_body,
                                 TelegramProxyUse proxy_use) {
    std::string config = curl_config_line("url", telegram_request_url(settings, method));
    const bool through_proxy = uses_proxy(settings) || proxy_use == TelegramProxyUse::ProxyTest;
    // With "socks5-hostname" the proxy resolves Telegram's host name, so this works where local
    // DNS cannot.
    if (through_proxy)
        config += curl_config_line("socks5-hostname", url_host(trim(settings.telegram_socks5_host)) + ":" +
                                                          std::to_string(settings.telegram_socks5_port));
    const std::string_view username = trim(settings.telegram_socks5_username);
    const std::string_view password = trim(settings.telegram_socks5_password);
    // In the ordinary mode, credentials left over without a proxy host are not written at all.
    const bool with_user = proxy_use == TelegramProxyUse::ProxyTest ? !username.empty() && !password.empty()
                                                                     : uses_proxy(settings) && (!username.empty() || !password.empty());
    if (with_user) config += curl_proxy_user_line(username, password);
    // "data-raw": a body is never read as "@file".
    config += curl_config_line("data-raw", encoded_body);
    return config;
}

Result<nlohmann::json> judge_telegram_reply(std::string_view output) {
    auto parsed = parse_outside_json(output);
    if (!parsed) return fail("failed to parse telegram api response: " + parsed.error());
    nlohmann::json& reply = *parsed;
    if (reply.is_object()) {
        const auto ok_member = reply.find("ok");
        // The type is tested before the value is taken, because get<bool> throws on a non-boolean;
        // a reply with "ok": 1 therefore counts as a failure. The move hands over the parsed tree
        // instead of copying it.
        if (ok_member != reply.end() && ok_member->is_boolean() && ok_member->get<bool>()) return std::move(reply);
        const auto description = reply.find("description");
        if (description != reply.end() && description->is_string()) return fail(description->get<std::string>());
    }
    return fail("telegram api request failed");
}

bool is_telegram_proxy_host(std::string_view host) { return is_host_or_address(without_url_brackets(host)); }

Result<nlohmann::json> call_telegram_api(const AppSettings& settings, std::string_view method,
                                         const nlohmann::json& body, std::chrono::seconds max_time,
                                         TelegramProxyUse proxy_use) {
    if (trim(settings.telegram_bot_token).empty()) return fail("telegram bot token is not configured");
    const std::string_view proxy_host = trim(settings.telegram_socks5_host);
    // The proxy test goes through this check even with a blank host, as that mode writes the proxy
    // line regardless.
    if ((uses_proxy(settings) || proxy_use == TelegramProxyUse::ProxyTest) && !is_telegram_proxy_host(proxy_host))
        return fail("SOCKS5 host " + std::string(proxy_host) +
                    " is refused: it is no host name or IP address as curl reads it (a leading 0 is octal); correct it "
                    "in the notification settings");
    // The writer replaces invalid UTF-8 instead of failing, so encoding cannot fail here.
    const std::string encoded_body = json_compact(body);
    auto run = run_curl_capped(curl_process_request(telegram_curl_arguments(max_time),
                                                    telegram_curl_config(settings, method, encoded_body, proxy_use)),
                               kTelegramAnswerLimit);
    if (!run) return fail(start_failure_text(run.error()));
    // Size is judged before the exit state, so an oversized answer is reported as such however
    // curl ended.
    if (run->too_large) return fail(answer_too_large_text("telegram api response", kTelegramAnswerLimit));
    if (!run->outcome.succeeded()) return fail(run->outcome.stderr_trimmed());
    // The arguments leave out curl's "--fail", so an HTTP error status still counts as a finished
    // run and Telegram's own description reaches the caller.
    return judge_telegram_reply(run->outcome.stdout_text());
}

Status send_telegram_message(const AppSettings& settings, std::string_view chat_id, std::string_view text) {
    // No parse mode is given, so Telegram shows the text literally and characters such as "*" or
    // "<" need no escaping.
    const nlohmann::json body = {
        {"chat_id", std::string(chat_id)}, {"disable_web_page_preview", true}, {"text", std::string(text)}};
    auto reply = call_telegram_api(settings, "sendMessage", body);
    if (!reply) return fail(std::move(reply.error()));
    return ok();
}

// From "12, abc;-5" successive calls give "12", then "-5", then nothing: the empty piece after the
// comma and "abc" are skipped within a call.
std::optional<std::string> next_admin_chat_id(std::string_view& remaining) {
    while (!remaining.empty()) {
        const auto end = std::find_if(remaining.begin(), remaining.end(), is_piece_separator);
        const std::string_view piece = trim(remaining.substr(0, static_cast<std::size_t>(end - remaining.begin())));
        // The separator goes along with its piece; the last piece has none, and removing one more
        // character there would run past the end.
        remaining.remove_prefix(end == remaining.end() ? remaining.size()
                                                       : static_cast<std::size_t>(end - remaining.begin()) + 1);
        if (piece.empty()) continue;
        if (auto id = canonical_chat_id(piece)) return id;
    }
    return std::nullopt;
}

std::vector<std::string> parse_telegram_admin_ids(std::string_view text) {
    std::vector<std::string> ids;
    while (auto id = next_admin_chat_id(text)) ids.push_back(std::move(*id));
    // Sorting comes first because std::unique drops only neighbouring duplicates. "9 10 +9 -5"
    // gives "-5", "10", "9": byte order, not numeric order.
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return ids;
}

}  // namespace castellavor
