#pragma once

#include "app/app_context.hpp"
#include "model/ui_language.hpp"
#include "http/http_message.hpp"
#include "pages/public_status_model.hpp"
#include "storage/settings.hpp"

#include <nlohmann/json_fwd.hpp>

#include <string_view>

namespace castellavor {

// What "/" and "/status.json" answer while the operator keeps the status private.
inline constexpr std::string_view kPublicSharingDisabled = "public status sharing is disabled";

// GET "/": the public status page in the request's language; 403 while sharing is off and 500
// when the model cannot be built, both as the error page. The page is kept while the database is
// unchanged (current_public_answers), and goes gzip-compressed to a client that accepts it.
HttpResponse handle_public_status_page(const AppContext& context, const AppSettings& settings, UiLanguage language,
                                       const HttpRequest& request);

// The model as the "/status.json" document: history, latest_results, settings, summary and
// system_history, every object's members in ascending byte order (as a sorted value would hold them).
nlohmann::ordered_json public_status_json(const PublicStatusModel& model);

// GET "/status.json": the document with 200; 403 {"error": …} while sharing is off, 500
// {"error": the model's error} when the model cannot be built. Kept and compressed like the page.
HttpResponse handle_status_json(const AppContext& context, const AppSettings& settings, const HttpRequest& request);

}  // namespace castellavor
