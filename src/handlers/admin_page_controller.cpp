#include "handlers/admin_page_controller.hpp"

#include "app/bind_address.hpp"
#include "handlers/flash_notices.hpp"
#include "http/http_server.hpp"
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
    return html_response(render_admin_page(*model, language, notice, build_reverse_proxy_snippet(settings), section));
}

// The proxy passes the Host the browser sent, port included ($host would drop it), so a
// listener on any port keeps the origin the browser names in its posts. It lets through bodies as
// large as the panel takes (nginx's own limit is 1 MiB), so a large upload gets the panel's answer.
std::string build_reverse_proxy_snippet(const AppSettings& settings) {
    static_assert(kMaxBodyBytes % (1024 * 1024) == 0, "nginx's limit is written in MiB");
    const std::string placeholder(kPlaceholderDomain);
    const std::string server_name = trimmed_or(settings.reverse_proxy_server_name, placeholder);
    const std::string certificate =
        trimmed_or(settings.ssl_cert_path, "/etc/letsencrypt/live/" + placeholder + "/fullchain.pem");
    const std::string key = trimmed_or(settings.ssl_key_path, "/etc/letsencrypt/live/" + placeholder + "/privkey.pem");
    const std::string port = std::to_string(bind_port(settings.bind_addr));
    return "server {\n"
           "    listen 443 ssl http2;\n"
           "    server_name " + server_name + ";\n"
           "\n"
           "    ssl_certificate " + certificate + ";\n"
           "    ssl_certificate_key " + key + ";\n"
           "\n"
           "    location / {\n"
           "        client_max_body_size " + std::to_string(kMaxBodyBytes / (1024 * 1024)) + "m;\n"
           "        proxy_pass http://127.0.0.1:" + port + ";\n"
           "        proxy_set_header Host $http_host;\n"
           "        proxy_set_header X-Real-IP $remote_addr;\n"
           "        proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;\n"
           "        proxy_set_header X-Forwarded-Proto $scheme;\n"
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
