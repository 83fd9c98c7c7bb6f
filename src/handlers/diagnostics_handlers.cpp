#include "handlers/diagnostics_handlers.hpp"

#include "diagnostics/tunnel_diagnostics.hpp"
#include "util/clock.hpp"
#include "util/text.hpp"

namespace castellavor {
namespace {

HttpResponse error_response(const std::string& error) { return json_response(400, {{"error", error}}); }

std::string trimmed_field(const TextMap& fields, std::string_view name) {
    return std::string(trim(lookup_form_value(fields, name)));
}

}  // namespace

HttpResponse handle_start_tunnel_diagnostics(AppContext& context, const HttpRequest& request) {
    // The job thread keeps the service context alive through its share of the table.
    auto job = start_diagnostics_job(std::shared_ptr<DiagnosticsJobTable>(context.shared_from_this(), &context.diagnostics_jobs),
                                     context.db_path, trimmed_field(request.form, "check_id"), unix_now());
    if (!job) return error_response(job.error());
    return json_response(200, diagnostics_job_to_json(*job));
}

HttpResponse handle_tunnel_diagnostics_status(AppContext& context, const HttpRequest& request, uint64_t now) {
    const std::string job_id = trimmed_field(request.query, "job_id");
    if (!job_id.empty()) {
        auto copy = find_diagnostics_job(context.diagnostics_jobs, job_id, now);
        if (!copy) return error_response(copy.error());
        if (!*copy) return error_response("diagnostics job " + job_id + " was not found");
        return json_response(200, diagnostics_job_to_json(**copy));
    }
    const std::string check_id = trimmed_field(request.query, "check_id");
    if (!check_id.empty()) {
        auto outcome = run_quick_tunnel_test(context.db_path, check_id);
        if (!outcome) return error_response(outcome.error());
        return json_response(200, *outcome);
    }
    return error_response("check_id is required");
}

}  // namespace castellavor
