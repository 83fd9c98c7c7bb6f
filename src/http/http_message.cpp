/*
 * Looks up headers by name and builds the HttpResponse values for the common kinds of answer; the
 * length and the other fixed headers are added when the response is written.
 */
#include "http/http_message.hpp"

#include "util/json_text.hpp"
#include "util/text.hpp"

#include <nlohmann/json.hpp>

namespace castellavor {

const std::string* find_header(const TextMap& headers, std::string_view name) {
    for (const auto& [key, value] : headers)
        if (key.size() == name.size() && to_lower_ascii(key) == to_lower_ascii(name)) return &value;
    return nullptr;
}

HttpResponse html_response(std::string body) {
    return HttpResponse{"text/html; charset=utf-8", {}, std::move(body), 200};
}

HttpResponse json_response(uint16_t status, const nlohmann::json& value) {
    std::string body;
    try {
        body = json_pretty(value);
    } catch (const std::exception&) {
        // The status stays as given, so a value that fails to serialise goes out as "{}" under it.
        body = "{}";
    }
    return HttpResponse{"application/json; charset=utf-8", {}, std::move(body), status};
}

HttpResponse redirect_response(std::string_view location) {
    HttpResponse response{"text/plain; charset=utf-8", {}, "Redirecting to " + std::string(location), 302};
    // A CR or LF in the location makes write_response_bytes refuse the whole response.
    response.headers.emplace_back("Location", std::string(location));
    return response;
}

HttpResponse plain_text_response(uint16_t status, std::string body) {
    return HttpResponse{"text/plain; charset=utf-8", {}, std::move(body), status};
}

HttpResponse add_set_cookie(HttpResponse response, std::string cookie) {
    response.headers.emplace_back("Set-Cookie", std::move(cookie));
    return response;
}

}  // namespace castellavor
