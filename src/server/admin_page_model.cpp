/*
 * Gathers what the admin pages show into one AdminPageModel: stored rows, the newest snapshot,
 * facts about the host and the latest release number. load_admin_page_model starts the release
 * fetch, reads the rest through read_page_model on the calling thread and then joins the two.
 * Storage errors travel up as a Status and end the model, while the health report and socket
 * inventory fall back to empty values and the release number to this build's own version.
 */
#include "server/admin_page_model.hpp"

#include "app/cli.hpp"
#include "runner/monitor_cycle.hpp"
#include "runner/telegram_client.hpp"
#include "storage/admin_accounts.hpp"
#include "storage/snapshots.hpp"
#include "util/clock.hpp"
#include "util/process.hpp"
#include "util/service_urls.hpp"
#include "util/text.hpp"

#include <algorithm>
#include <future>
#include <map>
#include <system_error>

namespace castellavor {
namespace {

// Moves a storage result into the model's field; its error ends the model.
template <class T>
Status take(Result<T> result, T& field) {
    if (!result) return fail(std::move(result.error()));
    field = std::move(*result);
    return ok();
}

Status read_newest_snapshot(const std::string& db_path, AdminPageModel& model) {
    auto snapshot = latest_snapshot(db_path);
    if (!snapshot) return fail(snapshot.error());
    // Having no snapshot yet is not an error: the page shows zero counts as of now.
    if (!*snapshot) {
        model.summary = SnapshotSummary{};
        model.summary.observed_at_unix = unix_now();
        return ok();
    }
    const StoredSnapshot& newest = **snapshot;
    // Results that do not parse fail the whole model, unlike the summary and the system sample
    // below.
    auto results = parse_check_results_json(newest.results_json);
    if (!results) return fail("failed to parse stored check results: " + results.error());
    model.latest_results = std::move(*results);
    auto summary = parse_snapshot_summary_json(newest.summary_json);
    // An unreadable summary is counted again from the results, which is why latest_results is
    // filled first; it then carries the snapshot's creation time.
    model.summary = summary ? *summary : summarize_results(model.latest_results, newest.created_at_unix);
    // An empty object means that no sample was stored. One that does not parse leaves
    // latest_system_sample as it was.
    if (trim(newest.system_json) != "{}") {
        if (auto sample = parse_system_sample_json(newest.system_json)) model.latest_system_sample = *sample;
    }
    return ok();
}

// Built only for the server-health page; the empty report stands in for one that failed.
std::optional<ServerHealthReport> server_health_for(const AppContext& context, const AppSettings& settings,
                                                    AdminSection section, const AdminPageModelOptions& options) {
    if (section != AdminSection::ServerHealth) return std::nullopt;
    return health_report_or_empty(shared_server_health_report(context, settings, options.health_sources));
}

// The socket inventory of the page; empty whenever taking it fails.
std::vector<SocketInventoryEntry> socket_inventory_or_empty(const SocketInventorySources& sources) {
    auto inventory = list_socket_inventory(sources);
    return inventory ? std::move(*inventory) : std::vector<SocketInventoryEntry>{};
}

// Stops at the first read that fails. Fields filled before it keep their rows, but
// load_admin_page_model then discards the model.
Status read_network_and_backup_rows(const std::string& db, AdminPageModel& model) {
    if (auto s = take(list_traffic_watchers(db), model.traffic_watchers); !s) return s;
    if (auto s = take(list_speed_limits(db), model.speed_limits); !s) return s;
    if (auto s = take(load_tcp_conn_limit(db), model.tcp_conn_limit); !s) return s;
    if (auto s = take(list_backup_targets(db), model.backup_targets); !s) return s;
    if (auto s = take(list_backup_jobs(db), model.backup_jobs); !s) return s;
    if (auto s = take(list_backup_job_targets(db), model.backup_job_targets); !s) return s;
    if (auto s = take(list_recent_backup_records(db), model.backup_records); !s) return s;
    if (auto s = take(list_source_ip_rules(db), model.source_ip_rules); !s) return s;
    if (auto s = take(list_port_forward_rules(db), model.port_forward_rules); !s) return s;
    return take(list_recent_free_reports(db), model.free_reports);
}

// Every step of the model but the release marker, in the model's order.
Status read_page_model(const AppContext& context, const AppSettings& settings, AdminSection section,
                       const AdminPageModelOptions& options, AdminPageModel& model) {
    const std::string& db = context.db_path;
    if (auto s = take(list_checks(db), model.checks); !s) return s;
    std::vector<MonitorFolder> stored_folders;
    if (auto s = take(list_monitor_folders(db), stored_folders); !s) return s;
    // Needs model.checks from above, since a folder may exist only as a group name on a check.
    model.folders = merge_monitor_folders(stored_folders, model.checks);
    if (auto s = take(build_public_status_model(context, settings), model.public_status); !s) return s;
    if (auto s = read_newest_snapshot(db, model); !s) return s;
    model.warnings = configuration_warnings(settings);
    model.public_addresses = list_public_host_addresses(options.host_address_tools);

    auto admin = load_first_admin(db);
    if (!admin) return fail(admin.error());
    // With no admin account stored, the page shows the name "admin".
    model.admin_username = *admin ? (*admin)->username : "admin";
    model.server_health = server_health_for(context, settings, section, options);
    model.settings = clone_settings(settings);
    model.current_version = std::string(kVersion);
    if (auto s = read_network_and_backup_rows(db, model); !s) return s;
    model.socket_inventory = socket_inventory_or_empty(options.socket_sources);
    return ok();
}

// std::async keeps its own copy of the URL and the timeout, so the fetch does not depend on this
// function's locals.
std::future<std::string> start_release_marker_fetch(unsigned timeout_secs) {
    std::string url = latest_version_marker_url();
    try {
        return std::async(std::launch::async, fetch_latest_version, std::move(url), timeout_secs);
    } catch (const std::system_error&) {
        // No thread to spare: fetch it in turn instead.
        return std::async(std::launch::deferred, fetch_latest_version, std::move(url), timeout_secs);
    }
}

}  // namespace

Result<AdminPageModel> load_admin_page_model(const AppContext& context, const AppSettings& settings,
                                             AdminSection section, const AdminPageModelOptions& options) {
    // Started before the storage reads so that the fetch, which may take up to its timeout,
    // overlaps with them.
    std::future<std::string> latest = start_release_marker_fetch(options.release_marker_timeout_secs);
    AdminPageModel model;
    const Status read = read_page_model(context, settings, section, options, model);
    // Waits for the fetch even when the read failed; the future of a std::launch::async call would
    // wait in its destructor anyway.
    model.latest_version = latest.get();
    if (!read) return fail(read.error());
    return model;
}

ServerHealthReport health_report_or_empty(Result<ServerHealthReport> report) {
    return report ? std::move(*report) : ServerHealthReport{};
}

// Stored folders come first, then each check's group adds a missing folder or fills the gaps of
// one already there. A stored "web" without a logo, updated at 100, with a check in "web" that has
// a logo and was updated at 150, yields one "web" with that logo and time 150.
std::vector<MonitorFolder> merge_monitor_folders(const std::vector<MonitorFolder>& stored,
                                                 const std::vector<StoredCheck>& checks) {
    std::map<std::string, MonitorFolder> by_name;
    for (const MonitorFolder& folder : stored) by_name[folder.name] = folder;
    for (const StoredCheck& check : checks) {
        // Trimmed, so " web " and "web" land in the same folder; a check without a group adds
        // none.
        const std::string group(trim(check.display_group));
        if (group.empty()) continue;
        auto [entry, inserted] = by_name.try_emplace(group);
        MonitorFolder& folder = entry->second;
        if (inserted) {
            // A folder known only from checks takes its creation time from the first check that
            // names it.
            folder = MonitorFolder{group, "", "rounded", check.created_at_unix, check.updated_at_unix};
        }
        // The first check with a logo wins, because the folder's logo is no longer blank for later
        // ones.
        if (is_blank(folder.logo_url) && !is_blank(check.group_logo_url)) folder.logo_url = check.group_logo_url;
        // "rounded" counts as not chosen, even in a stored folder, so the first check with another
        // shape replaces it and later checks no longer can.
        if (folder.logo_shape == "rounded" && !is_blank(check.group_logo_shape))
            folder.logo_shape = check.group_logo_shape;
        folder.updated_at_unix = std::max(folder.updated_at_unix, check.updated_at_unix);
    }
    // The map hands the folders over in ascending byte order of their names, whatever order they
    // were stored in.
    std::vector<MonitorFolder> folders;
    folders.reserve(by_name.size());
    for (auto& [name, folder] : by_name) folders.push_back(std::move(folder));
    return folders;
}

std::vector<std::string> configuration_warnings(const AppSettings& settings) {
    std::vector<std::string> warnings;
    if (settings.ssl_mode == "reverse_proxy" && is_blank(settings.reverse_proxy_server_name))
        warnings.emplace_back("reverse proxy ssl mode is enabled but no domain/server name is configured");
    const bool has_token = !is_blank(settings.telegram_bot_token);
    // Text without a single valid id counts as no ids. The two warnings below exclude each other,
    // and having both token and ids, or neither, gives none.
    const bool has_ids = !parse_telegram_admin_ids(settings.telegram_admin_chat_id).empty();
    if (has_token && !has_ids)
        warnings.emplace_back("telegram bot token is configured but no valid telegram admin numeric ids are set");
    if (!has_token && has_ids)
        warnings.emplace_back("telegram admin numeric ids are configured but the telegram bot token is empty");
    return warnings;
}

std::string latest_version_marker_url() {
    return service_url(OutsideService::Release, "/download/vantorel/latest-version.txt");
}

// With -f curl exits with an error on HTTP statuses of 400 and above, so an error page is not
// taken for a version. A failed run or a blank answer yields this build's version, so the result
// is not empty as long as kVersion is not.
std::string fetch_latest_version(const std::string& marker_url, unsigned timeout_secs) {
    auto outcome =
        run_process(ProcessRequest{"curl", {"-fsSL", "--max-time", std::to_string(timeout_secs), marker_url}, {}, {}});
    if (!outcome || !outcome->succeeded()) return std::string(kVersion);
    const std::string text(trim(outcome->stdout_text()));
    return text.empty() ? std::string(kVersion) : text;
}

}  // namespace castellavor
