/*
 * Turns two kinds of diagnostics request into JSON answers. A start request creates a job in the
 * table held by the app context, and a status request looks a job up in that table or runs a quick
 * test within the call. Both settle the answer's language first, and error sentences are
 * translated last, just before the response is built.
 */
#include "handlers/diagnostics_handlers.hpp"

#include "diagnostics/tunnel_diagnostics.hpp"
#include "util/clock.hpp"
#include "util/text.hpp"
#include "views/node_sentences.hpp"

#include <nlohmann/json.hpp>

namespace castellavor {
namespace {

std::string trimmed_field(const TextMap& fields, std::string_view name) {
    return std::string(trim(lookup_form_value(fields, name)));
}

// English, the node's own words, unless the page asked in its language.
UiLanguage answer_language(const HttpRequest& request, UiLanguage language) {
    // Just the presence of a non-blank `lang` matters: its value is not read, and the caller's
    // `language` is used whatever it says.
    return trimmed_field(request.query, "lang").empty() ? UiLanguage::English : language;
}

// Changes the holder in place. The type checks come first because get<std::string>() throws on a
// value of another type; a holder without an error text stays as it is.
void localize_error(nlohmann::json& holder, UiLanguage language) {
    if (holder.is_object() && holder.contains("error") && holder["error"].is_string())
        holder["error"] = localize_node_sentences(holder["error"].get<std::string>(), language);
}

HttpResponse error_response(const std::string& error, UiLanguage language) {
    return json_response(400, {{"error", localize_node_sentences(error, language)}});
}

HttpResponse job_response(const TunnelDiagnosticsJob& job, UiLanguage language) {
    nlohmann::json body = diagnostics_job_to_json(job);
    // Indexing a missing stage adds it as null, which localize_error then leaves alone.
    for (const char* stage : {"ping", "upload", "download"}) localize_error(body[stage], language);
    return json_response(200, body);
}

}  // namespace

HttpResponse handle_start_tunnel_diagnostics(AppContext& context, const HttpRequest& request, UiLanguage language) {
    language = answer_language(request, language);
    // The job thread keeps the service context alive through its share of the table.
    auto job = start_diagnostics_job(std::shared_ptr<DiagnosticsJobTable>(context.shared_from_this(), &context.diagnostics_jobs),
                                     context.db_path, trimmed_field(request.form, "check_id"), unix_now());
    if (!job) return error_response(job.error(), language);
    return job_response(*job, language);
}

HttpResponse handle_tunnel_diagnostics_status(AppContext& context, const HttpRequest& request, UiLanguage language,
                                              uint64_t now) {
    language = answer_language(request, language);
    const std::string job_id = trimmed_field(request.query, "job_id");
    if (!job_id.empty()) {
        auto copy = find_diagnostics_job(context.diagnostics_jobs, job_id, now);
        if (!copy) return error_response(copy.error(), language);
        // The lookup has two layers: an outer error carries its own text, while an empty inner
        // value means no such job. Both answer 400.
        if (!*copy) return error_response("diagnostics job " + job_id + " was not found", language);
        return job_response(**copy, language);
    }
    const std::string check_id = trimmed_field(request.query, "check_id");
    if (!check_id.empty()) {
        auto outcome = run_quick_tunnel_test(context.db_path, check_id);
        if (!outcome) return error_response(outcome.error(), language);
        localize_error((*outcome)["ping"], language);
        return json_response(200, *outcome);
    }
    return error_response("check_id is required", language);
}

}  // namespace castellavor
