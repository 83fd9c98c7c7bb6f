/*
 * Maps each outside service to its built-in base URL and the environment variable that can replace
 * it, then joins request paths onto the result. Nothing is cached: the environment is read on each
 * call, so a changed variable shows in the next URL built.
 */
#include "util/service_urls.hpp"

#include "util/text.hpp"

#include <cstdlib>

namespace castellavor {
namespace {

struct ServiceEndpoint {
    const char* built_in;
    const char* override_variable;
};

ServiceEndpoint endpoint_of(OutsideService service) {
    switch (service) {
        case OutsideService::Telegram: return {"https://api.telegram.org", "CASTELLAVOR_TELEGRAM_BASE_URL"};
        case OutsideService::Release: return {"https://releases.castellavor.net", "CASTELLAVOR_RELEASE_BASE_URL"};
        case OutsideService::Radar: return {"https://radar.castellavor.net", "CASTELLAVOR_RADAR_BASE_URL"};
        case OutsideService::CheckHost: return {"https://check-host.net", "CASTELLAVOR_CHECKHOST_BASE_URL"};
    }
    return {"", ""};
}

}  // namespace

std::string service_base_url(OutsideService service) {
    const ServiceEndpoint endpoint = endpoint_of(service);
    std::string base = endpoint.built_in;
    // A variable holding only white space counts as unset. Trailing slashes go whichever source
    // won, so the path's own leading "/" is not doubled.
    if (const char* value = std::getenv(endpoint.override_variable); value && !is_blank(value))
        base = std::string(trim(value));
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base;
}

std::string service_url(OutsideService service, std::string_view path) {
    return service_base_url(service) + std::string(path);
}

}  // namespace castellavor
