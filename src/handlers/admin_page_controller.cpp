#include "handlers/admin_page_controller.hpp"

#include "app/bind_address.hpp"
#include "handlers/flash_notices.hpp"
#include "http/http_server.hpp"
#include "http/reverse_proxy_key.hpp"
#include "pages/page_branding.hpp"
#include "util/text.hpp"
#include "views/admin_page.hpp"
#include "views/notice_pages.hpp"

namespace castellavor {
namespace {

// A reserved example domain stands in until the operator names the server.
constexpr std::string_view kPlaceholderDomain = "example.com";

std::string trimmed_or(std::string_view value, std::string fallback) {
    const std::string_view trimmed = trim(value);
    return trimmed.empty() ? fallback : std::string(trimmed);
}

// Per client address, as nginx counts them: connections (each HTTP/2 request counts as one) and
// requests per second, with a burst that a page and its assets stay well within.
constexpr int kProxyConnectionsPerClient = 64;
constexpr int kProxyRequestsPerSecond = 30;
constexpr int kProxyRequestBurst = 120;

}  // namespace

HttpResponse handle_admin_page(const AppContext& context, const AppSettings& settings, UiLanguage language,
                               const std::optional<AdminNotice>& notice, AdminSection section,
                               const AdminPageModelOptions& options, std::optional<TypedForm> typed_form) {
    auto model = load_admin_page_model(context, settings, section, options);
    if (!model) {
        HttpResponse failed = html_response(render_error_page(page_branding_from_settings(settings), language, model.error()));
        failed.status = 500;
        return failed;
    }
    model->typed_form = std::move(typed_form);
    const std::string snippet = build_reverse_proxy_snippet(settings, reverse_proxy_key_path(context.data_dir));
    return html_response(render_admin_page(*model, language, notice, snippet, section));
}

// The proxy passes the Host the browser sent, port included ($host would drop it), so a
// listener on any port keeps the origin the browser names in its posts. It lets through bodies as
// large as the panel takes (nginx's own limit is 1 MiB), so a large upload gets the panel's answer.
// One client's flood is refused by nginx itself (429) past its share; the node shares what is left
// among the clients the proxy names, which it believes only with the key the included file sends.
std::string build_reverse_proxy_snippet(const AppSettings& settings, std::string_view proxy_key_path) {
    static_assert(kMaxBodyBytes % (1024 * 1024) == 0, "nginx's limit is written in MiB");
    const std::string placeholder(kPlaceholderDomain);
    const std::string server_name = trimmed_or(settings.reverse_proxy_server_name, placeholder);
    const std::string certificate =
        trimmed_or(settings.ssl_cert_path, "/etc/letsencrypt/live/" + placeholder + "/fullchain.pem");
    const std::string key = trimmed_or(settings.ssl_key_path, "/etc/letsencrypt/live/" + placeholder + "/privkey.pem");
    const std::string port = std::to_string(bind_port(settings.bind_addr));
    return "limit_conn_zone $binary_remote_addr zone=castellavor_panel_connections:10m;\n"
           "limit_req_zone $binary_remote_addr zone=castellavor_panel_requests:10m rate=" +
           std::to_string(kProxyRequestsPerSecond) + "r/s;\n"
           "\n"
           "server {\n"
           "    listen 443 ssl http2;\n"
           "    server_name " + server_name + ";\n"
           "\n"
           "    ssl_certificate " + certificate + ";\n"
           "    ssl_certificate_key " + key + ";\n"
           "\n"
           "    location / {\n"
           "        client_max_body_size " + std::to_string(kMaxBodyBytes / (1024 * 1024)) + "m;\n"
           "        limit_conn castellavor_panel_connections " + std::to_string(kProxyConnectionsPerClient) + ";\n"
           "        limit_req zone=castellavor_panel_requests burst=" + std::to_string(kProxyRequestBurst) + " nodelay;\n"
           "        limit_conn_status 429;\n"
           "        limit_req_status 429;\n"
           "        proxy_pass http://127.0.0.1:" + port + ";\n"
           "        proxy_set_header Host $http_host;\n"
           "        proxy_set_header X-Real-IP $remote_addr;\n"
           "        proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;\n"
           "        proxy_set_header X-Forwarded-Proto $scheme;\n"
           "        " + proxy_key_include_line(proxy_key_path) + "\n"
           "    }\n"
           "}\n"
           "\n"
           "server {\n"
           "    listen 80;\n"
           "    server_name " + server_name + ";\n"
           "    return 301 https://$host$request_uri;\n"
           "}\n";
}

}  // namespace castellavor
