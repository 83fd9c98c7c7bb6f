#pragma once

#include "app/app_context.hpp"
#include "http/http_message.hpp"
#include "model/ui_language.hpp"

namespace castellavor {

// POST of the monitors page (check_id): the values the peer's monitor needs of this tunnel
// monitor (tunnel_peer_values), which the edit form never shows, as
// {"values": [{"name": ..., "value": ...}, ...]}. Only for the signed-in operator's own pages (the
// router's session and origin rules); an error is {"error": text} with 404 (in the page's
// language) for a monitor that is gone or no tunnel, 500 with the failure otherwise.
HttpResponse handle_tunnel_peer_values(const AppContext& context, const HttpRequest& request, UiLanguage language);

}  // namespace castellavor
