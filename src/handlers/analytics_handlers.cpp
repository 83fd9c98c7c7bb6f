/*
 * Answers requests for a monitor's history, either as JSON or as a downloadable file. Both
 * handlers take the same path: load_monitor_analytics reads the query, a load error ends in 400, a
 * span still being prepared ends in 503, and only then is the result rendered. The 503 is JSON for
 * the history request and a page for an export, with the same Retry-After.
 */
#include "handlers/analytics_handlers.hpp"

#include "backups/analytics_csv.hpp"
#include "backups/analytics_history.hpp"
#include "backups/analytics_pdf.hpp"
#include "backups/analytics_xlsx.hpp"
#include "backups/monitor_analytics.hpp"
#include "pages/page_branding.hpp"
#include "views/node_sentences.hpp"
#include "views/notice_pages.hpp"
#include "util/text.hpp"

namespace castellavor {
namespace {

// The file name joins the slug of the check id, "-analytics." and the format, so a slug of "web"
// with "csv" gives "web-analytics.csv".
HttpResponse attachment(std::string_view content_type, const std::string& check_id, std::string_view format,
                        std::string body) {
    HttpResponse response{std::string(content_type), {}, std::move(body), 200};
    response.headers.emplace_back("Content-Disposition", "attachment; filename=\"" + slugify(check_id, "") +
                                                             "-analytics." + std::string(format) + "\"");
    return response;
}

constexpr std::string_view kRetryAfterSeconds = "5";

// After an upgrade the history of older spans is read in the background: such a span is
// answered once it is ready rather than from every snapshot whole.
HttpResponse being_prepared(const HistoryFillProgress& progress) {
    // The percentage goes into the sentence for people and into its own field for scripts, which
    // need not parse the text.
    const std::string error = "the history of this span is being prepared (" +
                              std::to_string(progress.percent_done()) + "% done); try again shortly";
    HttpResponse response =
        json_response(503, {{"error", error}, {"preparing", true}, {"prepared_percent", progress.percent_done()}});
    response.headers.emplace_back("Retry-After", std::string(kRetryAfterSeconds));
    return response;
}

// An export opens in a tab of its own, where the operator reads the answer as a page.
HttpResponse export_being_prepared(const AppSettings& settings, UiLanguage language,
                                   const HistoryFillProgress& progress) {
    HttpResponse response = html_response(
        render_history_preparing_page(page_branding_from_settings(settings), language, progress.percent_done()));
    // Set after the page is built, so that the browser gets the readable page together with a
    // status that says to retry.
    response.status = 503;
    response.headers.emplace_back("Retry-After", std::string(kRetryAfterSeconds));
    return response;
}

}  // namespace

HttpResponse handle_monitor_history_json(const AppContext& context, const HttpRequest& request, UiLanguage language) {
    auto analytics = load_monitor_analytics(context, request.query);
    if (!analytics) return json_response(400, {{"error", analytics.error()}});
    // Tested before the points are used, so an unfinished span is not sent as a complete history.
    if (analytics->preparing) return being_prepared(*analytics->preparing);
    // The dialog shows each point's message as the monitors table does: in the page's language.
    for (AnalyticsPoint& point : analytics->points) point.message = localize_node_sentences(point.message, language);
    return json_response(200, monitor_analytics_json(*analytics));
}

// The format is looked at only after loading: an unknown one still gets the load error or the 503
// first. The comparison is exact, so "CSV" is refused. The staging parent matters to the XLSX
// branch alone.
HttpResponse handle_monitor_export(const AppContext& context, const AppSettings& settings, UiLanguage language,
                                   const HttpRequest& request, std::string_view format,
                                   const std::string& xlsx_staging_parent) {
    auto analytics = load_monitor_analytics(context, request.query);
    if (!analytics) return json_response(400, {{"error", analytics.error()}});
    if (analytics->preparing) return export_being_prepared(settings, language, *analytics->preparing);
    // Refers into analytics, so analytics must stay alive and unmoved until the attachment is
    // named.
    const std::string& check_id = analytics->check_id;
    if (format == "csv") return attachment("text/csv; charset=utf-8", check_id, format, render_analytics_csv(*analytics));
    if (format == "pdf") return attachment("application/pdf", check_id, format, render_analytics_pdf(*analytics));
    if (format == "xlsx") {
        // Unlike the other two renderers this one can report an error, which is answered with 500
        // because the request itself was valid.
        auto workbook = build_analytics_xlsx(*analytics, xlsx_staging_parent);
        if (!workbook) return json_response(500, {{"error", workbook.error()}});
        return attachment(kXlsxContentType, check_id, format, std::move(*workbook));
    }
    return json_response(400, {{"error", "unsupported export format: " + std::string(format)}});
}

HttpResponse handle_monitor_export(const AppContext& context, const AppSettings& settings, UiLanguage language,
                                   const HttpRequest& request, std::string_view format) {
    // Converting the constant to std::string selects the overload with the staging argument, which
    // does all the work.
    return handle_monitor_export(context, settings, language, request, format, std::string(kXlsxStagingParent));
}

}  // namespace castellavor
