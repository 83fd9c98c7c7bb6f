/*
 * Answers "/" and "/status.json" and writes the status model as JSON. Both handlers follow the
 * same path: refuse if the router's settings have sharing off, fetch the current answers, report a
 * failed build, check sharing again on the answers themselves, then let them produce the response
 * for the present time. public_status_json is the writer those answers call back into for the
 * document text; it joins small per-type writers that build ordered objects through
 * object_with_room and add. Errors are an HTML page for "/" and a JSON object for "/status.json".
 */
#include "handlers/public_status_handlers.hpp"

#include "http/content_encoding.hpp"
#include "pages/page_branding.hpp"
#include "handlers/public_status_answers.hpp"
#include "util/clock.hpp"
#include "views/notice_pages.hpp"
#include "views/public_status_page.hpp"

#include <cmath>
#include <optional>
#include <string>
#include <nlohmann/json.hpp>

namespace castellavor {
namespace {

HttpResponse error_page(uint16_t status, const AppSettings& settings, UiLanguage language, std::string_view message) {
    HttpResponse response = html_response(render_error_page(page_branding_from_settings(settings), language, message));
    response.status = status;
    return response;
}

// The document is an ordered value whose writers below append each object's members in ascending
// byte order of their names, so it reads as a sorted value would: a thousand monitors' points are
// several times cheaper to make so than as sorted maps built from lists of pairs.
using OrderedJson = nlohmann::ordered_json;

// An ordered_json object is a vector of name and value pairs, so room can be reserved up front.
// The count is only a capacity: a wrong one costs a reallocation or spare room, not a wrong
// document.
OrderedJson object_with_room(std::size_t members) {
    OrderedJson object = OrderedJson::object();
    object.get_ref<OrderedJson::object_t&>().reserve(members);
    return object;
}

// Appends straight to the underlying vector, without the search for an equal name that operator[]
// makes. A name must therefore be added once per object, and in its sorted place, since nothing
// here checks either.
void add(OrderedJson& object, const char* name, OrderedJson value) {
    object.get_ref<OrderedJson::object_t&>().emplace_back(name, std::move(value));
}

// JSON has no way to write NaN or infinity, so a reading such as a NaN cpu_percent goes out as
// null.
OrderedJson real_or_null(double value) { return std::isfinite(value) ? OrderedJson(value) : OrderedJson(nullptr); }

// A missing value still gets its member, as null, so readers find the same member names in each
// object of a kind.
template <class Value>
OrderedJson value_or_null(const std::optional<Value>& value) {
    return value ? OrderedJson(*value) : OrderedJson(nullptr);
}

OrderedJson status_json(CheckStatus status) { return std::string(check_status_text(status)); }

// Keeps the order of the items. Starting from array() makes an empty list come out as [] and not
// as null.
template <class Item, class Writer>
OrderedJson array_of(const std::vector<Item>& items, Writer write) {
    OrderedJson array = OrderedJson::array();
    array.get_ref<OrderedJson::array_t&>().reserve(items.size());
    for (const Item& item : items) array.push_back(write(item));
    return array;
}

// The published names subtitle and title differ from the fields public_subtitle and public_title,
// and it is the published names that decide the order.
OrderedJson branding_json(const PageBranding& branding) {
    OrderedJson out = object_with_room(11);
    add(out, "background_color", branding.background_color);
    add(out, "contact_email", branding.contact_email);
    add(out, "contact_phone", branding.contact_phone);
    add(out, "contact_telegram", branding.contact_telegram);
    add(out, "dark_mode_default", branding.dark_mode_default);
    add(out, "favicon_url", branding.favicon_url);
    add(out, "logo_url", branding.logo_url);
    add(out, "primary_color", branding.primary_color);
    add(out, "secondary_color", branding.secondary_color);
    add(out, "subtitle", branding.public_subtitle);
    add(out, "title", branding.public_title);
    return out;
}

OrderedJson summary_json(const SnapshotSummary& summary) {
    OrderedJson out = object_with_room(5);
    add(out, "degraded_checks", summary.degraded_checks);
    add(out, "down_checks", summary.down_checks);
    add(out, "observed_at_unix", summary.observed_at_unix);
    add(out, "total_checks", summary.total_checks);
    add(out, "up_checks", summary.up_checks);
    return out;
}

OrderedJson point_json(const MonitorHistoryPoint& point) {
    OrderedJson out = object_with_room(4);
    add(out, "latency_ms", value_or_null(point.latency_ms));
    add(out, "message", point.message);
    add(out, "observed_at_unix", point.observed_at_unix);
    add(out, "status", status_json(point.status));
    return out;
}

// One monitor with its recent points. A new member has to go in at its byte-order place:
// group_logo_url comes before group_name because "l" sorts before "n".
OrderedJson item_json(const PublicMonitorItem& item) {
    OrderedJson out = object_with_room(13);
    add(out, "endpoint", value_or_null(item.endpoint));
    add(out, "group_logo_shape", item.group_logo_shape);
    add(out, "group_logo_url", item.group_logo_url);
    add(out, "group_name", item.group_name);
    // This "history" holds the monitor's own points; the document's top-level "history" holds
    // counts of checks by state.
    add(out, "history", array_of(item.points, point_json));
    add(out, "id", item.id);
    add(out, "is_pending", item.is_pending);
    add(out, "kind", item.kind);
    add(out, "label", item.label);
    add(out, "latency_ms", value_or_null(item.latency_ms));
    add(out, "message", item.message);
    add(out, "observed_at_unix", item.observed_at_unix);
    add(out, "status", status_json(item.status));
    return out;
}

OrderedJson history_point_json(const StatusHistoryPoint& point) {
    OrderedJson out = object_with_room(4);
    add(out, "degraded_checks", point.degraded_checks);
    add(out, "down_checks", point.down_checks);
    add(out, "observed_at_unix", point.observed_at_unix);
    add(out, "up_checks", point.up_checks);
    return out;
}

// The percentages and loads are floating-point and go through real_or_null; the other numbers are
// added as they are.
OrderedJson system_sample_json(const SystemSample& sample) {
    OrderedJson out = object_with_room(16);
    add(out, "cpu_percent", real_or_null(sample.cpu_percent));
    add(out, "disk_percent", real_or_null(sample.disk_percent));
    add(out, "load1", real_or_null(sample.load1));
    // Byte order, not numeric order: "load1" is a prefix of "load15" and so comes first, and
    // "load15" precedes "load5" because "1" sorts before "5".
    add(out, "load15", real_or_null(sample.load15));
    add(out, "load5", real_or_null(sample.load5));
    add(out, "observed_at_unix", sample.observed_at_unix);
    add(out, "ram_percent", real_or_null(sample.ram_percent));
    add(out, "rx_bps", sample.rx_bps);
    add(out, "swap_percent", real_or_null(sample.swap_percent));
    add(out, "total_disk_bytes", sample.total_disk_bytes);
    add(out, "total_ram_bytes", sample.total_ram_bytes);
    add(out, "total_swap_bytes", sample.total_swap_bytes);
    add(out, "tx_bps", sample.tx_bps);
    add(out, "used_disk_bytes", sample.used_disk_bytes);
    add(out, "used_ram_bytes", sample.used_ram_bytes);
    add(out, "used_swap_bytes", sample.used_swap_bytes);
    return out;
}

}  // namespace

HttpResponse handle_public_status_page(const AppContext& context, const AppSettings& settings, UiLanguage language,
                                       const HttpRequest& request) {
    // Checked before the answers are asked for, so a private node does no model work for a
    // visitor.
    if (!settings.public_share_enabled) return error_page(403, settings, language, kPublicSharingDisabled);
    auto answers = current_public_answers(context);
    if (!answers) return error_page(500, settings, language, answers.error());
    // A reference into the shared answers; the local `answers` keeps them alive until the response
    // is made, even if the cache moves on to newer ones.
    const PublicStatusAnswers& current = **answers;
    // The database may have changed since the router read the settings; the answers' own count.
    if (!current.sharing_enabled()) return error_page(403, current.settings(), language, kPublicSharingDisabled);
    // Reached only with a model present, which page needs because it dereferences it without a
    // check.
    return current.page(language, unix_now(), accepts_gzip(request));
}

// The last three names share their first letter and are ordered by the second: "se", "su", "sy".
nlohmann::ordered_json public_status_json(const PublicStatusModel& model) {
    OrderedJson out = object_with_room(5);
    add(out, "history", array_of(model.history, history_point_json));
    add(out, "latest_results", array_of(model.latest_results, item_json));
    add(out, "settings", branding_json(model.branding));
    add(out, "summary", summary_json(model.summary));
    add(out, "system_history", array_of(model.system_history, system_sample_json));
    return out;
}

HttpResponse handle_status_json(const AppContext& context, const AppSettings& settings, const HttpRequest& request) {
    // One refusal for both checks below, so a client cannot tell which of them turned it away.
    const auto sharing_disabled = [] { return json_response(403, {{"error", std::string(kPublicSharingDisabled)}}); };
    if (!settings.public_share_enabled) return sharing_disabled();
    auto answers = current_public_answers(context);
    if (!answers) return json_response(500, {{"error", answers.error()}});
    // The answers carry their own settings, which may be newer than the router's; status_json
    // needs the model this check confirms.
    if (!(*answers)->sharing_enabled()) return sharing_disabled();
    return (*answers)->status_json(unix_now(), accepts_gzip(request));
}

}  // namespace castellavor
