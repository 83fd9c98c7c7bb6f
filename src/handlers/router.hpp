#pragma once

#include "app/app_context.hpp"
#include "model/ui_language.hpp"
#include "http/http_message.hpp"
#include "http/http_server.hpp"
#include "storage/settings.hpp"
#include "util/result.hpp"

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace castellavor {

// What a route asks of the administrator session before its target runs.
enum class SessionRule {
    None,  // served without looking at the session
    Page,  // without a session: 302 to the login page in the request's language
    Api,   // without a session: 401 "authentication required"
};

// What a route's target receives: the shared context, the request, and the settings and
// language the router loaded for this request (a POST target may change and save the settings).
struct RouteCall {
    AppContext& context;
    const HttpRequest& request;
    AppSettings& settings;
    UiLanguage language;
};

using RouteTarget = std::function<HttpResponse(RouteCall&)>;

// One row of the route table: exact method, exact path, session rule, target.
struct PanelRoute {
    std::string_view method;
    std::string_view path;
    SessionRule session;
    RouteTarget target;
};

// The panel's route table. Each row is added together with the handler it calls.
const std::vector<PanelRoute>& panel_routes();

// Loads the settings (current_settings: read again only after a write), chooses the language,
// matches method and path byte for byte, applies the row's session rule and returns its target's
// answer; anything unmatched is 404 "not found".
HttpResponse route_request(AppContext& context, const HttpRequest& request, std::span<const PanelRoute> routes);

HttpResponse route_panel_request(AppContext& context, const HttpRequest& request);

// The listener's handler: holds one share of the context and routes every request.
PanelHandler make_panel_handler(std::shared_ptr<AppContext> context);

// The listener's options for the panel: the defaults (panel_http_server_options), with the
// networks that signed in before served first and requests with a session kept whoever comes; the
// proxy's key is added by serve_panel.
HttpServerOptions panel_listener_options(const std::shared_ptr<AppContext>& context);

// Serves the panel on the calling thread, after recalling the clients that signed in before and
// reading (or making) the reverse proxy's key file and, once it listens, running `when_listening`;
// returns only when the listener cannot bind ("failed to bind <address>: <cause>") or with the
// error of `when_listening`.
Status serve_panel(std::shared_ptr<AppContext> context, const std::string& bind_addr,
                   const std::function<Status()>& when_listening);

}  // namespace castellavor
