#pragma once

// The one road to the Telegram Bot API: each call posts a JSON body to one method by running
// curl once. The bot token is part of the request URL, the proxy password a credential and the
// body holds the message and the chat ids, so all of them reach curl through a configuration text
// on its standard input, never its arguments.

#include "storage/settings.hpp"
#include "util/result.hpp"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace castellavor {

// Every request is cut off after this long (curl's "--max-time").
inline constexpr std::chrono::seconds kTelegramRequestTimeout{20};

// How a request uses the SOCKS5 settings: as the alerts do (through the proxy when a host is set,
// credentials when either part is set), or as the panel's proxy test does (always through it,
// credentials only when both parts are set).
enum class TelegramProxyUse { AsConfigured, ProxyTest };

// curl's arguments for one request: fixed options alone.
std::vector<std::string> telegram_curl_arguments(std::chrono::seconds max_time = kTelegramRequestTimeout);

// The configuration text curl reads on its standard input: the request URL; with a proxy host
// the proxy and, with credentials, its account (percent-encoded, which curl decodes); then the
// compact JSON body `encoded_body`.
std::string telegram_curl_config(const AppSettings& settings, std::string_view method, std::string_view encoded_body,
                                 TelegramProxyUse proxy_use = TelegramProxyUse::AsConfigured);

// Judges curl's standard output: the whole reply object when its "ok" is true, else its
// "description" or "telegram api request failed".
Result<nlohmann::json> judge_telegram_reply(std::string_view output);

// Whether curl takes a text as the SOCKS5 proxy's host as it is shown: a host name or an IP
// address (is_host_or_address), IPv6 with or without brackets. The settings form saves only such
// a host, and a request refuses one stored before that rule existed.
bool is_telegram_proxy_host(std::string_view host);

// Posts `body` to the Bot API method and returns the reply object (its "ok" is true). A stored
// proxy host that is_telegram_proxy_host refuses is never used: the request fails, naming it.
Result<nlohmann::json> call_telegram_api(const AppSettings& settings, std::string_view method,
                                         const nlohmann::json& body,
                                         std::chrono::seconds max_time = kTelegramRequestTimeout,
                                         TelegramProxyUse proxy_use = TelegramProxyUse::AsConfigured);

// "sendMessage" to one chat; the reply is not used.
Status send_telegram_message(const AppSettings& settings, std::string_view chat_id, std::string_view text);

// The next administrator chat id in `remaining` (which it consumes), in canonical decimal;
// nothing at the end of the text. Pieces that are not signed 64-bit integers are passed over.
std::optional<std::string> next_admin_chat_id(std::string_view& remaining);

// The administrator chat ids of the free-text setting: canonical decimal texts, sorted in
// ascending byte order, without duplicates. Never fails.
std::vector<std::string> parse_telegram_admin_ids(std::string_view text);

}  // namespace castellavor
