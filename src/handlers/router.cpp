/*
 * Takes a request through the panel: settings, language, route lookup, origin check, session
 * check, then the route's target. The routes are a fixed table of method, path, session rule and
 * target, built on first use. Admin answers gain headers against framing, and a post that needs a
 * session also updates the stash of failed forms, which the section pages read back. serve_panel
 * wires this into the HTTP server: it recalls earlier sign-ins, prepares the listener options and
 * the proxy key, and then serves.
 */
#include "handlers/router.hpp"

#include "storage/service_record.hpp"
#include "backups/analytics_history.hpp"
#include "backups/backup_browser.hpp"
#include "handlers/analytics_handlers.hpp"
#include "handlers/backup_handlers.hpp"
#include "model/admin_section.hpp"
#include "handlers/diagnostics_handlers.hpp"
#include "handlers/network_control_handlers.hpp"
#include "handlers/routing_rule_handlers.hpp"
#include "handlers/admin_login.hpp"
#include "handlers/admin_page_controller.hpp"
#include "handlers/flash_notices.hpp"
#include "handlers/admin_sessions.hpp"
#include "handlers/failed_form_stash.hpp"
#include "handlers/folder_handlers.hpp"
#include "handlers/live_system_fragment.hpp"
#include "handlers/monitor_handlers.hpp"
#include "pages/page_branding.hpp"
#include "handlers/panel_settings_handlers.hpp"
#include "handlers/public_assets.hpp"
#include "handlers/public_status_handlers.hpp"
#include "handlers/request_origin.hpp"
#include "http/content_encoding.hpp"
#include "http/reverse_proxy_key.hpp"
#include "http/request_language.hpp"
#include "util/clock.hpp"
#include "views/document.hpp"
#include "views/html.hpp"
#include "handlers/small_admin_actions.hpp"
#include "handlers/telegram_test_actions.hpp"
#include "handlers/tunnel_peer_values_handler.hpp"
#include "views/notice_pages.hpp"

#include <iostream>
#include <optional>
#include <nlohmann/json.hpp>

namespace castellavor {
namespace {

HttpResponse not_found() { return plain_text_response(404, "not found"); }

// The stored settings could not be read, so the page is drawn with the default branding and in
// Persian: the usual language choice needs the stored default language.
HttpResponse settings_load_failed(const std::string& error) {
    HttpResponse response = html_response(render_error_page(page_branding_from_settings(default_settings()),
                                                            UiLanguage::Persian, "settings load failed: " + error));
    response.status = 500;
    return response;
}

HttpResponse foreign_origin_refused(const AppSettings& settings, UiLanguage language) {
    HttpResponse response = html_response(render_error_page(
        page_branding_from_settings(settings), language, "request refused: it was not sent from this panel's own pages"));
    response.status = 403;
    return response;
}

// Admin answers are never shown inside another page's frame, where a page elsewhere could lead
// the administrator's clicks.
HttpResponse refuse_framing(HttpResponse response) {
    response.headers.emplace_back("X-Frame-Options", "DENY");
    response.headers.emplace_back("Content-Security-Policy", "frame-ancestors 'none'");
    return response;
}

// Turns the "flash" query value, which a redirect can carry, into the notice shown on an admin
// page; without that value there is no notice.
std::optional<AdminNotice> notice_of(const HttpRequest& request, UiLanguage language) {
    const auto flash = request.query.find("flash");
    if (flash == request.query.end()) return std::nullopt;
    return admin_notice_for_flash(flash->second, language);
}

// Makes the GET row for one admin section. Several paths may show the same section, as "/admin",
// "/admin/" and "/admin/dashboard" do. The section is captured by value, since the row outlives
// this call.
PanelRoute section_route(std::string_view path, AdminSection section) {
    return PanelRoute{"GET", path, SessionRule::Page,
                      [section](RouteCall& call) {
                          // Asks with the session key and the path being opened, the same pair
                          // under which remember_failed_form keeps a form. A form kept for one
                          // section is thus not asked for by another section's page.
                          std::optional<TypedForm> typed = panel_failed_form_stash().take(
                              failed_form_session_key(call.request), call.request.path, unix_now());
                          return handle_admin_page(call.context, call.settings, call.language,
                                                   notice_of(call.request, call.language), section, {},
                                                   std::move(typed));
                      }};
}

// A failed admin save keeps what was typed for the section its redirect leads to; any other
// answer to a post of the session drops an older kept form.
HttpResponse remember_failed_form(const HttpRequest& request, HttpResponse response) {
    // The key comes from the request, so what one session typed is kept apart from other sessions'
    // forms.
    const std::string session_key = failed_form_session_key(request);
    // Only an answer recognized as a failed redirect names a section. A successful save, or any
    // other kind of answer, goes to the branch that forgets, so old input does not reappear later.
    if (const std::optional<std::string> section = failed_redirect_section(response))
        panel_failed_form_stash().keep(session_key, *section, typed_form_of(request), unix_now());
    else
        panel_failed_form_stash().forget(session_key);
    // The response goes on unchanged; only the stash is affected.
    return response;
}

// A form post of the network-control pages: its handler takes the context and the request.
PanelRoute control_post(std::string_view path, HttpResponse (*handler)(const AppContext&, const HttpRequest&)) {
    // The handler is held as a plain function pointer. A lambda without captures converts to it,
    // so the table can pass either a function's name or such a lambda, but not one that captures.
    return PanelRoute{"POST", path, SessionRule::Api,
                      [handler](RouteCall& call) { return handler(call.context, call.request); }};
}

// The three export paths share one handler and differ only in the format. The lambda keeps a view
// of that text, so it must outlive the table; the string literals passed below do.
PanelRoute export_route(std::string_view path, std::string_view format) {
    return PanelRoute{"GET", path, SessionRule::Api,
                      [format](RouteCall& call) {
                          return handle_monitor_export(call.context, call.settings, call.language, call.request, format);
                      }};
}

// Paths are matched whole, with no prefixes or patterns, so each spelling needs its own row. The
// session rule picks what happens without a valid session: None runs the target anyway, Page leads
// to the sign-in page and Api gives the authentication-required answer. A new POST row gets the
// origin check without asking for it, but its session rule has to be chosen here.
std::vector<PanelRoute> build_panel_routes() {
    return {
        {"GET", "/", SessionRule::None,
         [](RouteCall& call) {
             // The request is passed along because the answer depends on whether its client
             // accepts gzip.
             return handle_public_status_page(call.context, call.settings, call.language, call.request);
         }},
        {"GET", "/status.json", SessionRule::None,
         [](RouteCall& call) { return handle_status_json(call.context, call.settings, call.request); }},
        {"GET", "/assets/custom", SessionRule::None,
         [](RouteCall& call) { return serve_custom_asset(call.settings, call.request, call.context.branding_dir); }},
        {"GET", "/assets/group-logo", SessionRule::None,
         [](RouteCall& call) {
             return serve_group_logo_asset(call.request.query, group_logo_sources_for(call.context));
         }},
        {"GET", "/admin/login", SessionRule::None,
         [](RouteCall& call) { return handle_login_page(call.settings, call.language); }},
        {"GET", "/admin/logout", SessionRule::None,
         [](RouteCall& call) { return handle_admin_logout(call.context, call.language, call.request); }},
        section_route("/admin", AdminSection::Overview),
        section_route("/admin/", AdminSection::Overview),
        section_route("/admin/dashboard", AdminSection::Overview),
        section_route("/admin/server-health", AdminSection::ServerHealth),
        section_route("/admin/monitors", AdminSection::Monitors),
        section_route("/admin/folders", AdminSection::Folders),
        section_route("/admin/notifications", AdminSection::Notifications),
        section_route("/admin/backups", AdminSection::Backups),
        section_route("/admin/panel-settings", AdminSection::PanelSettings),
        section_route("/admin/branding", AdminSection::PanelSettings),
        section_route("/admin/enterprise", AdminSection::NetworkControls),
        section_route("/admin/source-ip", AdminSection::SourceIpRules),
        section_route("/admin/forwarding", AdminSection::PortForwarding),
        section_route("/admin/sockets", AdminSection::Sockets),
        {"GET", "/admin/reports", SessionRule::Page,
         [](RouteCall&) { return redirect_response("/admin/panel-settings"); }},
        {"GET", "/admin/monitors/tunnel-diagnostics.json", SessionRule::Api,
         [](RouteCall& call) { return handle_tunnel_diagnostics_status(call.context, call.request, call.language, unix_now()); }},
        {"GET", "/admin/monitors/history.json", SessionRule::Api,
         [](RouteCall& call) { return handle_monitor_history_json(call.context, call.request, call.language); }},
        export_route("/admin/monitors/export.csv", "csv"),
        export_route("/admin/monitors/export.pdf", "pdf"),
        export_route("/admin/monitors/export.xlsx", "xlsx"),
        {"GET", "/admin/backups/browse.json", SessionRule::Api,
         [](RouteCall& call) { return handle_browse_backup_paths(call.request); }},
        {"GET", "/admin/live/system", SessionRule::Api,
         [](RouteCall& call) { return handle_live_system_fragment(call.context, call.language); }},

        {"POST", "/admin/login", SessionRule::None,
         [](RouteCall& call) { return handle_admin_login(call.context, call.settings, call.language, call.request); }},
        {"POST", "/admin/checks/save", SessionRule::Api,
         [](RouteCall& call) { return handle_save_monitor(call.context, call.request); }},
        {"POST", "/admin/checks/delete", SessionRule::Api,
         [](RouteCall& call) { return handle_delete_monitor(call.context, call.request); }},
        {"POST", "/admin/folders/save", SessionRule::Api,
         [](RouteCall& call) { return handle_save_folder(call.context, call.request); }},
        {"POST", "/admin/folders/delete", SessionRule::Api,
         [](RouteCall& call) { return handle_delete_folder(call.context, call.request); }},
        {"POST", "/admin/folders/assign", SessionRule::Api,
         [](RouteCall& call) { return handle_assign_folders(call.context, call.request); }},
        {"POST", "/admin/monitors/peer-values", SessionRule::Api,
         [](RouteCall& call) { return handle_tunnel_peer_values(call.context, call.request, call.language); }},
        {"POST", "/admin/monitors/tunnel-diagnostics/start", SessionRule::Api,
         [](RouteCall& call) { return handle_start_tunnel_diagnostics(call.context, call.request, call.language); }},
        {"POST", "/admin/backups/target/save", SessionRule::Api,
         [](RouteCall& call) { return handle_save_backup_target(call.context, call.request); }},
        {"POST", "/admin/backups/target/delete", SessionRule::Api,
         [](RouteCall& call) { return handle_delete_backup_target(call.context, call.request); }},
        {"POST", "/admin/backups/job/save", SessionRule::Api,
         [](RouteCall& call) { return handle_save_backup_job(call.context, call.request); }},
        {"POST", "/admin/backups/job/delete", SessionRule::Api,
         [](RouteCall& call) { return handle_delete_backup_job(call.context, call.request); }},
        {"POST", "/admin/backups/job/run", SessionRule::Api,
         [](RouteCall& call) { return handle_run_backup_job(call.context, call.request); }},
        {"POST", "/admin/settings", SessionRule::Api,
         [](RouteCall& call) { return handle_save_panel_settings(call.context, call.settings, call.request); }},
        {"POST", "/admin/access", SessionRule::Api,
         [](RouteCall& call) {
             // Also takes the settings and the language, unlike most of the save handlers around
             // it.
             return handle_save_admin_access(call.context, call.settings, call.request, call.language);
         }},
        {"POST", "/admin/plan", SessionRule::Api, [](RouteCall&) { return handle_plan_form(); }},
        {"POST", "/admin/socket-control", SessionRule::Api,
         [](RouteCall& call) { return handle_socket_control(call.request); }},
        {"POST", "/admin/self-update", SessionRule::Api,
         [](RouteCall& call) { return handle_start_self_update(call.context, call.request); }},
        {"POST", "/admin/notifications/test", SessionRule::Api,
         [](RouteCall& call) { return handle_telegram_test_message(call.context, call.request); }},
        {"POST", "/admin/notifications/test-bot", SessionRule::Api,
         [](RouteCall& call) { return handle_telegram_bot_test(call.context.db_path, call.request); }},
        {"POST", "/admin/notifications/test-socks", SessionRule::Api,
         [](RouteCall& call) { return handle_telegram_socks_test(call.context.db_path, call.request); }},
        control_post("/admin/traffic-watchers/save",
                     [](const AppContext& c, const HttpRequest& r) { return handle_save_traffic_watcher(c, r); }),
        control_post("/admin/traffic-watchers/delete",
                     [](const AppContext& c, const HttpRequest& r) { return handle_delete_traffic_watcher(c, r); }),
        control_post("/admin/speed-limits/save", handle_save_speed_limit),
        control_post("/admin/speed-limits/delete",
                     [](const AppContext& c, const HttpRequest& r) { return handle_delete_speed_limit(c, r); }),
        control_post("/admin/controls/apply-speed-limits",
                     [](const AppContext& c, const HttpRequest& r) { return handle_apply_speed_limits(c, r); }),
        control_post("/admin/controls/tcp-limit",
                     [](const AppContext& c, const HttpRequest& r) { return handle_save_tcp_conn_limit(c, r); }),
        control_post("/admin/forward-rules/save",
                     [](const AppContext& c, const HttpRequest& r) { return handle_save_forward_rule(c, r); }),
        control_post("/admin/forward-rules/delete",
                     [](const AppContext& c, const HttpRequest& r) { return handle_delete_forward_rule(c, r); }),
        control_post("/admin/controls/apply-forward-rules",
                     [](const AppContext& c, const HttpRequest& r) { return handle_apply_forward_rules(c, r); }),
        control_post("/admin/source-ip/save",
                     [](const AppContext& c, const HttpRequest& r) { return handle_save_source_ip_rule(c, r); }),
        control_post("/admin/source-ip/delete", handle_delete_source_ip_rule),
        control_post("/admin/source-ip/apply", handle_apply_source_ip_rules),
    };
}

}  // namespace

// The static local is built once, even when several threads ask first at the same time, and stays
// in place until the program ends, so spans and pointers into it remain valid while serving.
const std::vector<PanelRoute>& panel_routes() {
    static const std::vector<PanelRoute> routes = build_panel_routes();
    return routes;
}

// Takes the table as a parameter, so it works with any set of rows. The order of the steps
// matters: settings come first because the language, the error pages and the admin address depend
// on them, and the origin and session checks both come before the target, which may change stored
// data.
HttpResponse route_request(AppContext& context, const HttpRequest& request, std::span<const PanelRoute> routes) {
    auto stored = current_settings(context);
    if (!stored) return settings_load_failed(stored.error());
    // A copy: a POST target may change and save it.
    AppSettings settings = **stored;
    // Settled before any check, so refusals are written in the visitor's language too.
    const UiLanguage language = resolve_ui_language(request, settings.default_language);

    // Other methods, HEAD included, are answered with 404 before the table is searched.
    if (request.method != "GET" && request.method != "POST") return not_found();
    const PanelRoute* route = nullptr;
    for (const auto& row : routes)
        if (row.method == request.method && row.path == request.path) {
            // Points into the caller's rows, which must stay alive until the target has run. The
            // first matching row wins, so a second one with the same method and path would never
            // be reached.
            route = &row;
            break;
        }
    if (!route) return not_found();
    // Goes by the path and not by the session rule, so the sign-in page, which needs no session,
    // gets the framing headers as well.
    const bool admin_answer = request.path.starts_with("/admin");
    // Each return after this point passes through here, refusals and redirects included. A new
    // early return below has to do the same or an admin answer would go out without the headers.
    auto answer = [admin_answer](HttpResponse response) {
        return admin_answer ? refuse_framing(std::move(response)) : response;
    };

    // Before the session: a page elsewhere may post with the administrator's own cookie.
    if (route->method == "POST" && !comes_from_panel_origin(request, settings.admin_base_url))
        return answer(foreign_origin_refused(settings, language));
    // The session is looked up only for routes that need one; public pages and the sign-in form
    // skip it.
    if (route->session != SessionRule::None && !has_valid_admin_session(context, request)) {
        // An Api route is answered here at once; only Page routes go on to the cookie hint and the
        // redirect below.
        if (route->session == SessionRule::Api) return answer(respond_authentication_required(settings, language));
        // Where a sign-in sends the browser: arriving here without its cookie, the browser refused it.
        if (lookup_form_value(request.query, "flash") == "login_ok")
            return answer(respond_session_cookie_not_kept(settings, language));
        // Carries the language in the address, so the sign-in page can open in the one already
        // chosen for this request.
        return answer(redirect_response(std::string("/admin/login?lang=") + std::string(ui_language_code(language))));
    }
    // Gathers what a target may need. The settings in it come from this request's own copy, so a
    // target that changes them does not alter the ones other requests read.
    RouteCall call{context, request, settings, language};
    if (route->method == "POST" && route->session != SessionRule::None)
        return answer(remember_failed_form(request, route->target(call)));
    // Reached by GET requests and by posts without a session rule, such as the sign-in form, whose
    // typed values are therefore never handed to the failed-form stash.
    return answer(route->target(call));
}

HttpResponse route_panel_request(AppContext& context, const HttpRequest& request) {
    // Answers made for this request alone are compressed here; kept ones carry their gzip form.
    return encode_for_client(request, route_request(context, request, panel_routes()));
}

// The handler owns a share of the context, so the context lives as long as the server can still
// call it. Requests all work on that one context object.
PanelHandler make_panel_handler(std::shared_ptr<AppContext> context) {
    return std::make_shared<const RequestHandler>(
        [context = std::move(context)](const HttpRequest& request) { return route_panel_request(*context, request); });
}

// Sets up the hooks through which the listener asks the panel about its clients. Each lambda holds
// its own share of the context, so the options may outlive the caller's pointer. Only the path of
// the proxy key is set here; the key itself is added by serve_panel.
HttpServerOptions panel_listener_options(const std::shared_ptr<AppContext>& context) {
    HttpServerOptions options = panel_http_server_options();
    options.known_network = [context](const std::string& network) { return is_known_client_network(*context, network); };
    // Works from the request head alone and is separate from the router's has_valid_admin_session
    // check, which still decides whether a target runs.
    options.shows_session = [context](const HttpRequest& head) { return has_remembered_admin_session(*context, head); };
    options.proxy_key_path = reverse_proxy_key_path(context->data_dir);
    // Notes when forwarding was seen and whether it was keyed, with the clock read at the moment
    // of the call.
    options.forwarding_seen = [context](bool keyed) { context->forwarding_sightings.seen(keyed, unix_now()); };
    return options;
}

// Prepares in order and serves last. Neither a failed recall nor a missing proxy key stops the
// start: each is written to the error output and the panel goes on. The returned status is that of
// serve_http.
Status serve_panel(std::shared_ptr<AppContext> context, const std::string& bind_addr,
                   const std::function<Status()>& when_listening) {
    // Those who signed in before a restart are known before the first connection comes.
    if (auto recalled = recall_signed_in_networks(*context); !recalled)
        std::cerr << ("cannot read the clients that signed in before: " + recalled.error() + "\n") << std::flush;
    // Made while `context` still points to its object, since the path and the hooks are taken from
    // it.
    HttpServerOptions options = panel_listener_options(context);
    // Without its key no forwarded header is believed; the panel itself still serves.
    if (auto key = ensure_reverse_proxy_key(context->data_dir); !key) {
        // options.proxy_key is left as the default options had it.
        std::cerr << (key.error() + "; forwarded headers are believed from no proxy\n") << std::flush;
    } else {
        options.proxy_key = key->key;
        // `replaced` holds the reason an existing key was written anew and is empty when that did
        // not happen, so an ordinary start prints nothing here.
        if (!key->replaced.empty())
            std::cerr << ("the reverse proxy key " + options.proxy_key_path + " was written anew, since " +
                          key->replaced + ": nginx takes it at its next reload\n")
                      << std::flush;
    }
    // The local pointer is given up only here, after its last use; the hooks in `options` already
    // hold their own shares.
    return serve_http(bind_addr, make_panel_handler(std::move(context)), options, when_listening);
}

}  // namespace castellavor
