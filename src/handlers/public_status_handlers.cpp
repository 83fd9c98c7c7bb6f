#include "handlers/public_status_handlers.hpp"

#include "http/content_encoding.hpp"
#include "pages/page_branding.hpp"
#include "handlers/public_status_answers.hpp"
#include "util/clock.hpp"
#include "util/json_or_null.hpp"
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

nlohmann::json real_or_null(double value) { return std::isfinite(value) ? nlohmann::json(value) : nlohmann::json(nullptr); }

nlohmann::json status_json(CheckStatus status) { return std::string(check_status_text(status)); }

nlohmann::json branding_json(const PageBranding& branding) {
    return {
        {"title", branding.public_title},
        {"subtitle", branding.public_subtitle},
        {"logo_url", branding.logo_url},
        {"favicon_url", branding.favicon_url},
        {"primary_color", branding.primary_color},
        {"secondary_color", branding.secondary_color},
        {"background_color", branding.background_color},
        {"contact_email", branding.contact_email},
        {"contact_telegram", branding.contact_telegram},
        {"contact_phone", branding.contact_phone},
        {"dark_mode_default", branding.dark_mode_default},
    };
}

nlohmann::json summary_json(const SnapshotSummary& summary) {
    return {
        {"observed_at_unix", summary.observed_at_unix},
        {"total_checks", summary.total_checks},
        {"up_checks", summary.up_checks},
        {"degraded_checks", summary.degraded_checks},
        {"down_checks", summary.down_checks},
    };
}

nlohmann::json point_json(const MonitorHistoryPoint& point) {
    return {
        {"observed_at_unix", point.observed_at_unix},
        {"status", status_json(point.status)},
        {"latency_ms", value_or_null(point.latency_ms)},
        {"message", point.message},
    };
}

nlohmann::json item_json(const PublicMonitorItem& item) {
    nlohmann::json points = nlohmann::json::array();
    for (const MonitorHistoryPoint& point : item.points) points.push_back(point_json(point));
    return {
        {"id", item.id},
        {"label", item.label},
        {"kind", item.kind},
        {"status", status_json(item.status)},
        {"message", item.message},
        {"latency_ms", value_or_null(item.latency_ms)},
        {"endpoint", value_or_null(item.endpoint)},
        {"observed_at_unix", item.observed_at_unix},
        {"group_name", item.group_name},
        {"group_logo_url", item.group_logo_url},
        {"group_logo_shape", item.group_logo_shape},
        {"history", std::move(points)},
        {"is_pending", item.is_pending},
    };
}

nlohmann::json history_point_json(const StatusHistoryPoint& point) {
    return {
        {"observed_at_unix", point.observed_at_unix},
        {"up_checks", point.up_checks},
        {"degraded_checks", point.degraded_checks},
        {"down_checks", point.down_checks},
    };
}

nlohmann::json system_sample_json(const SystemSample& sample) {
    return {
        {"observed_at_unix", sample.observed_at_unix},
        {"cpu_percent", real_or_null(sample.cpu_percent)},
        {"ram_percent", real_or_null(sample.ram_percent)},
        {"swap_percent", real_or_null(sample.swap_percent)},
        {"disk_percent", real_or_null(sample.disk_percent)},
        {"rx_bps", sample.rx_bps},
        {"tx_bps", sample.tx_bps},
        {"load1", real_or_null(sample.load1)},
        {"load5", real_or_null(sample.load5)},
        {"load15", real_or_null(sample.load15)},
        {"total_ram_bytes", sample.total_ram_bytes},
        {"used_ram_bytes", sample.used_ram_bytes},
        {"total_swap_bytes", sample.total_swap_bytes},
        {"used_swap_bytes", sample.used_swap_bytes},
        {"total_disk_bytes", sample.total_disk_bytes},
        {"used_disk_bytes", sample.used_disk_bytes},
    };
}

template <class Item, class Writer>
nlohmann::json array_of(const std::vector<Item>& items, Writer write) {
    nlohmann::json array = nlohmann::json::array();
    for (const Item& item : items) array.push_back(write(item));
    return array;
}

}  // namespace

HttpResponse handle_public_status_page(const AppContext& context, const AppSettings& settings, UiLanguage language,
                                       const HttpRequest& request) {
    if (!settings.public_share_enabled) return error_page(403, settings, language, kPublicSharingDisabled);
    auto answers = current_public_answers(context);
    if (!answers) return error_page(500, settings, language, answers.error());
    const PublicStatusAnswers& current = **answers;
    // The database may have changed since the router read the settings; the answers' own count.
    if (!current.sharing_enabled()) return error_page(403, current.settings(), language, kPublicSharingDisabled);
    return current.page(language, unix_now(), accepts_gzip(request));
}

nlohmann::json public_status_json(const PublicStatusModel& model) {
    // nlohmann::json keeps object members in ascending byte order of their keys.
    return {
        {"history", array_of(model.history, history_point_json)},
        {"latest_results", array_of(model.latest_results, item_json)},
        {"settings", branding_json(model.branding)},
        {"summary", summary_json(model.summary)},
        {"system_history", array_of(model.system_history, system_sample_json)},
    };
}

HttpResponse handle_status_json(const AppContext& context, const AppSettings& settings, const HttpRequest& request) {
    const auto sharing_disabled = [] { return json_response(403, {{"error", std::string(kPublicSharingDisabled)}}); };
    if (!settings.public_share_enabled) return sharing_disabled();
    auto answers = current_public_answers(context);
    if (!answers) return json_response(500, {{"error", answers.error()}});
    if (!(*answers)->sharing_enabled()) return sharing_disabled();
    return (*answers)->status_json(unix_now(), accepts_gzip(request));
}

}  // namespace castellavor
