/*
 * Turns a posted monitor id into the JSON list of its tunnel's peer values: the stored row is
 * read, its JSON parsed, and the tunnel payload picked out and handed to tunnel_peer_values, with
 * an early refusal at the step that fails.
 */
#include "handlers/tunnel_peer_values_handler.hpp"

#include "model/check_definition.hpp"
#include "storage/checks_table.hpp"
#include "tunnels/tunnel_peer_values.hpp"
#include "util/text.hpp"
#include "util/url_coding.hpp"
#include "views/localized.hpp"

#include <nlohmann/json.hpp>

namespace castellavor {

HttpResponse handle_tunnel_peer_values(const AppContext& context, const HttpRequest& request, UiLanguage language) {
    const auto refused = [](uint16_t status, const std::string& error) {
        return json_response(status, nlohmann::json{{"error", error}});
    };
    const std::string id(trim(lookup_form_value(request.form, "check_id")));
    // Two layers: the result fails when the lookup itself fails (500), while a good result holding
    // an empty optional means there is no such row (404).
    auto row = get_check(context.db_path, id);
    if (!row) return refused(500, row.error());
    if (!*row)
        return refused(404, std::string(localized(language, "این مانیتور دیگر وجود ندارد.", "That monitor no longer exists.")));
    auto definition = parse_check_definition((*row)->check_json);
    if (!definition) return refused(500, "failed to parse stored monitor " + id + ": " + definition.error());
    const auto* tunnel = std::get_if<TunnelCheck>(&definition->payload);
    if (!tunnel) return refused(404, std::string(localized(language, "این مانیتور تونل نیست.", "That monitor is no tunnel.")));
    auto values = tunnel_peer_values(*tunnel);
    if (!values) return refused(500, values.error());
    // Made an array outright, since a default json value is null and an empty list of values must
    // answer [].
    nlohmann::json listed = nlohmann::json::array();
    for (const TunnelPeerValue& value : *values) listed.push_back({{"name", value.name}, {"value", value.value}});
    return json_response(200, nlohmann::json{{"values", listed}});
}

}  // namespace castellavor
