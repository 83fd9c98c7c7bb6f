#include "handlers/backup_handlers.hpp"

#include "backups/backup_addresses.hpp"
#include "backups/backup_archive.hpp"
#include "backups/backup_browser.hpp"
#include "backups/backup_runner.hpp"
#include "handlers/flash_notices.hpp"
#include "storage/backup_tables.hpp"
#include "storage/settings.hpp"
#include "util/clock.hpp"
#include "util/text.hpp"

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>

namespace castellavor {
namespace {

constexpr std::string_view kBackupsPage = "/admin/backups";

HttpResponse back_to_backups(const HttpRequest& request, std::string_view flash) {
    return redirect_with_flash(request.form, kBackupsPage, flash);
}

std::string field(const HttpRequest& request, std::string_view name) {
    return std::string(trim(lookup_form_value(request.form, name)));
}

// A form boolean: a blank or absent field takes the default; otherwise on only for "1", "true"
// or "yes" (any letter case).
bool form_flag(const HttpRequest& request, std::string_view name, bool absent) {
    const std::string value = field(request, name);
    return value.empty() ? absent : parse_setting_bool(value);
}

// A trimmed unsigned decimal; nothing when absent or unreadable.
template <class Unsigned>
std::optional<Unsigned> form_unsigned(const HttpRequest& request, std::string_view name) {
    Unsigned value = 0;
    if (!parse_unsigned_decimal(field(request, name), value)) return std::nullopt;
    return value;
}

std::optional<std::int64_t> positive_id(std::string_view digits) {
    std::uint64_t value = 0;
    if (!parse_unsigned_decimal(digits, value)) return std::nullopt;
    if (value == 0 || value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(value);
}

BackupTarget read_target_form(const HttpRequest& request, std::string protocol, std::string label) {
    const std::uint64_t now = unix_now();
    BackupTarget target;
    target.label = std::move(label);
    target.protocol = std::move(protocol);
    target.endpoint = field(request, "endpoint");
    target.port = form_unsigned<std::uint16_t>(request, "port").value_or(0);
    target.username = field(request, "username");
    target.password = field(request, "password");
    target.remote_path = field(request, "remote_path");
    target.s3_bucket = field(request, "s3_bucket");
    target.s3_region = field(request, "s3_region");
    target.s3_endpoint = field(request, "s3_endpoint");
    target.s3_access_key = field(request, "s3_access_key");
    target.s3_secret_key = field(request, "s3_secret_key");
    target.enabled = form_flag(request, "enabled", true);
    target.last_status = "pending";
    target.created_at_unix = target.updated_at_unix = now;
    return target;
}

// Why the job form cannot be saved, in the order the checks run; nothing when it can.
std::optional<std::string_view> job_form_error(const BackupJob& job, const std::vector<std::int64_t>& target_ids) {
    if (job.label.empty()) return "backup job label is required";
    if (job.source_paths.empty()) return "at least one backup source path is required";
    if (target_ids.empty()) return "select at least one backup target";
    if (!is_backup_compression_format(job.compression_format)) return "backup compression format is invalid";
    const std::string_view kind = job.schedule_kind;
    if (kind != "minute" && kind != "hour" && kind != "day") return "backup schedule type is invalid";
    return std::nullopt;
}

BackupJob read_job_form(const HttpRequest& request, std::uint64_t now) {
    BackupJob job;
    job.label = field(request, "label");
    job.source_paths = read_backup_source_paths(lookup_form_value(request.form, "source_paths"));
    job.compression_format = field(request, "compression_format");
    job.schedule_kind = field(request, "schedule_kind");
    job.schedule_value = std::max<std::uint32_t>(form_unsigned<std::uint32_t>(request, "schedule_value").value_or(1), 1);
    job.retention_count = std::max<std::uint32_t>(form_unsigned<std::uint32_t>(request, "retention_count").value_or(8), 1);
    job.include_hidden = form_flag(request, "include_hidden", false);
    job.enabled = form_flag(request, "enabled", true);
    job.last_status = "pending";
    job.last_run_at_unix = 0;
    job.next_run_at_unix = next_backup_run_at(job.schedule_kind, job.schedule_value, now);
    job.created_at_unix = job.updated_at_unix = now;
    return job;
}

// A run that reached only some targets, or left something out of the archive, is a partial
// outcome that says what failed; a failure keeps the node's own wording where it has a code.
std::string backup_run_flash(const Result<BackupRunOutcome>& outcome) {
    if (!outcome) {
        std::string coded = flash_code_for(outcome.error());
        return coded == outcome.error() ? "backup_run_failed:" + coded : coded;
    }
    if (!outcome->failed.empty()) return "backup_run_partial:" + outcome->failed;
    if (!outcome->notes.empty()) return "backup_run_with_notes:" + outcome->notes;
    return "backup_run_uploaded";
}

}  // namespace

HttpResponse handle_browse_backup_paths(const HttpRequest& request) {
    const auto path = request.query.find("path");
    auto listing = browse_backup_paths(path == request.query.end() ? std::string_view() : path->second);
    if (!listing) return json_response(400, nlohmann::json{{"error", listing.error()}});
    return json_response(200, *listing);
}

std::vector<std::string> read_backup_source_paths(std::string_view text) {
    std::vector<std::string> paths;
    while (true) {
        const std::size_t feed = text.find('\n');
        const std::string_view line = trim(text.substr(0, feed));
        if (!line.empty()) paths.emplace_back(line);
        if (feed == std::string_view::npos) return paths;
        text.remove_prefix(feed + 1);
    }
}

std::vector<std::int64_t> read_backup_target_ids(std::string_view body) {
    std::vector<std::int64_t> ids;
    const std::string text = sanitize_utf8(body);
    for (const std::string& value : find_urlencoded_value(text, "target_ids"))
        if (auto id = positive_id(value)) ids.push_back(*id);
    return ids;
}

std::optional<std::int64_t> read_backup_form_id(std::string_view text) {
    text = trim(text);
    // A signed reading: a leading "-" only ever gives a value below 1, which no id has.
    if (text.starts_with('-')) return std::nullopt;
    return positive_id(text);
}

HttpResponse handle_save_backup_target(const AppContext& context, const HttpRequest& request) {
    const std::string protocol = to_lower_ascii(field(request, "protocol"));
    std::string label = field(request, "label");
    if (label.empty()) return back_to_backups(request, "backup target label is required");
    if (protocol != "ftp" && protocol != "sftp" && protocol != "s3")
        return back_to_backups(request, "backup target protocol is invalid");
    if (protocol != "s3" && field(request, "endpoint").empty())
        return back_to_backups(request, "backup target endpoint is required");
    if (protocol == "s3" && field(request, "s3_bucket").empty()) return back_to_backups(request, "s3 bucket is required");
    // A port that does not read would leave the protocol's own in its place, unseen.
    if (!field(request, "port").empty() && !form_unsigned<std::uint16_t>(request, "port").value_or(0))
        return back_to_backups(request, "backup target port must be a whole number from 1 to 65535");
    BackupTarget target = read_target_form(request, protocol, std::move(label));
    if (auto checked = check_backup_target(target); !checked) return back_to_backups(request, checked.error());
    // Stored as the programs get it: the host (IPv6 without brackets) and any path after it as
    // typed, the port in its field, a login typed before the host in the login fields unless they
    // hold one (which curl preferred), so that no password shows as part of the address.
    if (protocol != "s3") {
        const auto address = backup_target_address(target);
        const std::string_view typed = trim(target.endpoint);
        const std::size_t path = typed.find('/');
        target.endpoint = address->host + std::string(path == std::string_view::npos ? "" : typed.substr(path));
        target.port = address->port;
        if (address->login && is_blank(target.username) && is_blank(target.password)) {
            target.username = address->login->username;
            target.password = address->login->password;
        }
    }
    auto added = add_backup_target(context.db_path, target);
    if (!added) return back_to_backups(request, added.error());
    return back_to_backups(request, "backup target saved");
}

HttpResponse handle_delete_backup_target(const AppContext& context, const HttpRequest& request) {
    const auto id = read_backup_form_id(lookup_form_value(request.form, "target_id"));
    if (!id) return back_to_backups(request, "backup target id is missing");
    if (auto gone = gone_row_refusal(context.db_path, "backup_targets", *id)) return back_to_backups(request, *gone);
    auto deleted = delete_backup_target(context.db_path, *id);
    if (!deleted) return back_to_backups(request, deleted.error());
    return back_to_backups(request, "backup target deleted");
}

HttpResponse handle_save_backup_job(const AppContext& context, const HttpRequest& request) {
    const std::uint64_t now = unix_now();
    const BackupJob job = read_job_form(request, now);
    const std::vector<std::int64_t> target_ids = read_backup_target_ids(request.body);
    if (auto error = job_form_error(job, target_ids)) return back_to_backups(request, *error);
    // A target deleted since the page was drawn is refused, before the job is stored and again once
    // it is linked (a delete in between): no job is kept pointing at nothing.
    const auto target_gone = [&]() -> std::optional<std::string> {
        for (std::int64_t target_id : target_ids)
            if (auto gone = gone_row_refusal(context.db_path, "backup_targets", target_id))
                return *gone == kDeleteGone ? "backup_job_target_gone" : *gone;
        return std::nullopt;
    };
    if (auto gone = target_gone()) return back_to_backups(request, *gone);
    auto id = add_backup_job(context.db_path, job);
    if (!id) return back_to_backups(request, id.error());
    // A job without its targets is not what was asked for: it goes again, so a retry adds no second one.
    auto linked = link_backup_job_targets(context.db_path, *id, target_ids, now);
    std::optional<std::string> refusal = linked ? target_gone() : std::optional<std::string>(linked.error());
    if (refusal) {
        (void)delete_backup_job(context.db_path, *id);
        return back_to_backups(request, *refusal);
    }
    return back_to_backups(request, "backup job saved");
}

HttpResponse handle_delete_backup_job(const AppContext& context, const HttpRequest& request) {
    const auto id = read_backup_form_id(lookup_form_value(request.form, "job_id"));
    if (!id) return back_to_backups(request, "backup job id is missing");
    if (auto gone = gone_row_refusal(context.db_path, "backup_jobs", *id)) return back_to_backups(request, *gone);
    auto deleted = delete_backup_job(context.db_path, *id);
    if (!deleted) return back_to_backups(request, deleted.error());
    return back_to_backups(request, "backup job deleted");
}

HttpResponse handle_run_backup_job(const AppContext& context, const HttpRequest& request,
                                   const BackupTransferLimits& limits) {
    const auto id = read_backup_form_id(lookup_form_value(request.form, "job_id"));
    if (!id) return back_to_backups(request, "backup job id is missing");
    return back_to_backups(request, backup_run_flash(run_backup_job(context, *id, limits)));
}

}  // namespace castellavor
