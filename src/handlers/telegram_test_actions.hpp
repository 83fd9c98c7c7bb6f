#pragma once

#include "app/app_context.hpp"
#include "http/http_message.hpp"

#include <string>

namespace castellavor {

// The notification section's three buttons. Each reads the stored settings at the time of the
// post and answers with a redirect to the notifications page carrying the outcome.
HttpResponse handle_telegram_test_message(const AppContext& context, const HttpRequest& request);
HttpResponse handle_telegram_bot_test(const std::string& db_path, const HttpRequest& request);
HttpResponse handle_telegram_socks_test(const std::string& db_path, const HttpRequest& request);

}  // namespace castellavor
