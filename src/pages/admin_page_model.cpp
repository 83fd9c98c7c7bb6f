/*
 * Gathers what one section of the admin page shows into an AdminPageModel. load_admin_page_model
 * fills the frame common to all sections, reads the section's own data and adds the latest release
 * version, either the one kept in the context or one fetched by curl while the reads go on. A
 * storage error travels up as a Status and ends the model, whereas a failed health report, socket
 * inventory or version fetch is replaced by an empty or built-in value. The functions after the
 * loader merge folders, stamp a folder list, collect configuration warnings and fetch the version.
 */
#include "pages/admin_page_model.hpp"

#include "http/reverse_proxy_key.hpp"
#include "util/digest.hpp"

#include "monitor/monitor_cycle.hpp"
#include "monitor/telegram_client.hpp"
#include "pages/page_branding.hpp"
#include "probes/curl_output.hpp"
#include "storage/admin_accounts.hpp"
#include "storage/history_aliases.hpp"
#include "storage/snapshots.hpp"
#include "util/clock.hpp"
#include "util/digest.hpp"
#include "util/node_version.hpp"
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
    // On an error the field stays as it was, so a caller may return at once without undoing
    // anything.
    if (!result) return fail(std::move(result.error()));
    field = std::move(*result);
    return ok();
}

// Runs `work` on a thread of its own while the caller goes on; in turn, at the first get(), when
// no thread is to be had.
template <class Work>
auto start_beside(Work work) -> std::future<decltype(work())> {
    try {
        // The future of a std::async thread waits in its destructor until the work has ended. Work
        // that captures a caller's locals by reference relies on this when the caller leaves
        // before its get().
        return std::async(std::launch::async, std::move(work));
    } catch (const std::system_error&) {
        return std::async(std::launch::deferred, std::move(work));
    }
}

// The monitors section's results and summary: the newest snapshot's. Its two reads, each a
// sqlite3 run, go side by side.
Status read_newest_results(const std::string& db_path, AdminPageModel& model) {
    auto aliases_read = start_beside([&db_path] { return load_history_aliases(db_path); });
    auto snapshot = latest_snapshot(db_path);
    auto aliases = aliases_read.get();
    if (!snapshot) return fail(snapshot.error());
    // Without a snapshot there are no results to attribute, so this case comes before the aliases'
    // error is looked at: a failed alias read does not matter here. The empty summary is dated
    // now.
    if (!*snapshot) {
        model.summary = SnapshotSummary{};
        model.summary.observed_at_unix = unix_now();
        return ok();
    }
    const StoredSnapshot& newest = **snapshot;
    if (!aliases) return fail(aliases.error());
    auto results = read_attributed_results(*aliases, newest.id, newest.results_json);
    if (!results) return fail("failed to parse stored check results: " + results.error());
    model.latest_results = std::move(*results);
    auto summary = parse_snapshot_summary_json(newest.summary_json);
    // An unreadable summary is worked out again from the results, while unreadable results end the
    // model. The results must already be in the model at this point, since the fallback counts
    // them from there.
    model.summary = summary ? *summary : summarize_results(model.latest_results, newest.created_at_unix);
    return ok();
}

// The overview's metric cards: the newest snapshot's sample alone, none when it does not read.
Status read_newest_system_sample(const std::string& db_path, AdminPageModel& model) {
    auto system_json = latest_snapshot_system_json(db_path);
    if (!system_json) return fail(system_json.error());
    // No stored sample and an empty JSON object are treated alike: the model's sample stays unset
    // and the read counts as a success.
    if (!*system_json || trim(**system_json) == "{}") return ok();
    if (auto sample = parse_system_sample_json(**system_json)) model.latest_system_sample = *sample;
    return ok();
}

// The empty report stands in for one that failed.
std::optional<ServerHealthReport> server_health_for(const AppContext& context, const AppSettings& settings,
                                                    const AdminPageModelOptions& options) {
    return health_report_or_empty(shared_server_health_report(context.server_health_builds, context.hardware_cache_path, settings, options.health_sources));
}

// The socket inventory of the page; empty whenever taking it fails.
std::vector<SocketInventoryEntry> socket_inventory_or_empty(const SocketInventorySources& sources) {
    auto inventory = list_socket_inventory(sources);
    return inventory ? std::move(*inventory) : std::vector<SocketInventoryEntry>{};
}

Status read_checks_and_folders(const std::string& db, AdminPageModel& model) {
    if (auto s = take(list_checks(db), model.checks); !s) return s;
    std::vector<MonitorFolder> stored_folders;
    if (auto s = take(list_monitor_folders(db), stored_folders); !s) return s;
    // The merge goes through the checks for groups that have no stored folder, so model.checks has
    // to be filled first.
    model.folders = merge_monitor_folders(stored_folders, model.checks);
    return ok();
}

Status read_network_control_rows(const std::string& db, AdminPageModel& model) {
    if (auto s = take(list_traffic_watchers(db), model.traffic_watchers); !s) return s;
    if (auto s = take(list_speed_limits(db), model.speed_limits); !s) return s;
    return take(load_tcp_conn_limit(db), model.tcp_conn_limit);
}

Status read_backup_rows(const std::string& db, AdminPageModel& model) {
    if (auto s = take(list_backup_targets(db), model.backup_targets); !s) return s;
    if (auto s = take(list_backup_jobs(db), model.backup_jobs); !s) return s;
    if (auto s = take(list_backup_job_targets(db), model.backup_job_targets); !s) return s;
    return take(list_recent_backup_records(db), model.backup_records);
}

Status read_admin_username(const std::string& db, AdminPageModel& model) {
    auto admin = load_first_admin(db);
    if (!admin) return fail(admin.error());
    // A database without an admin account shows the name "admin"; only a failed read is an error.
    model.admin_username = *admin ? (*admin)->username : "admin";
    return ok();
}

// What every section shows: the sidebar (branding, versions) and the warnings.
void fill_page_frame(const AppSettings& settings, AdminPageModel& model) {
    model.settings = clone_settings(settings);
    model.branding = page_branding_from_settings(settings);
    model.current_version = std::string(kVersion);
    model.warnings = configuration_warnings(settings);
}

// Only what the section shows, so that a section never pays for another one's reads.
Status read_section(const AppContext& context, const AppSettings& settings, AdminSection section,
                    const AdminPageModelOptions& options, AdminPageModel& model) {
    // A section that needs a new kind of data must read it in its own case, because the model's
    // other fields keep their initial values.
    const std::string& db = context.db_path;
    switch (section) {
        case AdminSection::Overview: return read_newest_system_sample(db, model);
        case AdminSection::ServerHealth:
            model.server_health = server_health_for(context, settings, options);
            return ok();
        case AdminSection::Monitors: {
            // The checks, the newest results and the host's addresses are read side by side.
            auto checks_read = start_beside([&db] { return list_checks(db); });
            auto addresses_read = start_beside(
                [&options] { return list_public_host_addresses(options.host_address_tools); });
            // The outcome is held back, not returned at once, so that the addresses and checks
            // read beside it are collected first. Should both storage reads fail, the error of the
            // checks is the one reported.
            const Status results = read_newest_results(db, model);
            model.public_addresses = addresses_read.get();
            const Status checks = take(checks_read.get(), model.checks);
            model.tunnel_removals = context.tunnel_removals.entries();
            return !checks ? checks : results;
        }
        case AdminSection::Folders: return read_checks_and_folders(db, model);
        // Notifications needs no read of its own: the settings are already in the model from
        // fill_page_frame.
        case AdminSection::Notifications: return ok();
        case AdminSection::Backups: return read_backup_rows(db, model);
        case AdminSection::PanelSettings:
            model.last_self_update = read_self_update_record(self_update_record_path(context.data_dir));
            return read_admin_username(db, model);
        case AdminSection::NetworkControls: return read_network_control_rows(db, model);
        case AdminSection::SourceIpRules:
            model.public_addresses = list_public_host_addresses(options.host_address_tools);
            return take(list_source_ip_rules(db), model.source_ip_rules);
        case AdminSection::PortForwarding:
            model.public_addresses = list_public_host_addresses(options.host_address_tools);
            return take(list_port_forward_rules(db), model.port_forward_rules);
        case AdminSection::Sockets:
            model.socket_inventory = socket_inventory_or_empty(options.socket_sources);
            return ok();
    }
    // Each listed section returns from its case; this line answers for a value outside them.
    return ok();
}

}  // namespace

Result<AdminPageModel> load_admin_page_model(const AppContext& context, const AppSettings& settings,
                                             AdminSection section, const AdminPageModelOptions& options) {
    const std::string marker_url = latest_version_marker_url();
    const unsigned timeout_secs = options.release_marker_timeout_secs;
    // Both callbacks copy the address and the timeout, so neither depends on this call's locals
    // staying alive.
    std::optional<std::string> kept_version =
        context.release_version.kept(marker_url, [marker_url, timeout_secs] { return fetch_latest_version(marker_url, timeout_secs); });
    std::future<std::string> latest;
    // Started before the section is read, so that the page waits for the longer of the two and not
    // for their sum. The future stays empty when a version was kept, and the matching branch below
    // must then not call get() on it.
    if (!kept_version)
        latest = start_beside([marker_url, timeout_secs] { return fetch_latest_version(marker_url, timeout_secs); });
    AdminPageModel model;
    fill_page_frame(settings, model);
    if (context.forwarding_sightings.keyless_lately(unix_now()))
        model.missing_proxy_key_line = proxy_key_include_line(reverse_proxy_key_path(context.data_dir));
    // An error of the section is looked at only after the version has been taken and handed to the
    // context, so a fetch that was already paid for is not lost with the page. After a failed
    // fetch the value handed over is the node's own version.
    const Status read = read_section(context, settings, section, options, model);
    if (kept_version) {
        model.latest_version = std::move(*kept_version);
    } else {
        model.latest_version = latest.get();
        context.release_version.keep(marker_url, model.latest_version);
    }
    if (!read) return fail(read.error());
    return model;
}

ServerHealthReport health_report_or_empty(Result<ServerHealthReport> report) {
    return report ? std::move(*report) : ServerHealthReport{};
}

std::vector<MonitorFolder> merge_monitor_folders(const std::vector<MonitorFolder>& stored,
                                                 const std::vector<StoredCheck>& checks) {
    std::map<std::string, MonitorFolder> by_name;
    // Folders are keyed by exact name; of two stored rows with the same name the later one stays.
    for (const MonitorFolder& folder : stored) by_name[folder.name] = folder;
    for (const StoredCheck& check : checks) {
        const std::string group(trim(check.display_group));
        if (group.empty()) continue;
        // try_emplace leaves an existing folder untouched and tells whether the name is new, so
        // only a group without a folder gets the starting values below.
        auto [entry, inserted] = by_name.try_emplace(group);
        MonitorFolder& folder = entry->second;
        if (inserted) {
            // The empty logo and the shape "rounded" are what the next two steps take as not
            // chosen yet, so this same check can fill them in.
            folder = MonitorFolder{group, "", "rounded", check.created_at_unix, check.updated_at_unix, ""};
        }
        // The first check in list order that has a logo decides; later ones find the field filled.
        // A logo stored with the folder wins over them all.
        if (is_blank(folder.logo_url) && !is_blank(check.group_logo_url)) folder.logo_url = check.group_logo_url;
        // "rounded" counts as the default even in a stored folder: the first check with another
        // shape replaces it, and from then on the shape is fixed.
        if (folder.logo_shape == "rounded" && !is_blank(check.group_logo_shape))
            folder.logo_shape = check.group_logo_shape;
        // The folder is as new as its newest member: a folder updated at 100 with checks updated
        // at 250 and 180 ends at 250.
        folder.updated_at_unix = std::max(folder.updated_at_unix, check.updated_at_unix);
    }
    std::vector<MonitorFolder> folders;
    folders.reserve(by_name.size());
    // The map is walked in key order, so the list comes out sorted by name, whatever the order of
    // the rows and checks.
    for (auto& [name, folder] : by_name) folders.push_back(std::move(folder));
    return folders;
}

// The name's length goes in front so that name and key cannot run into each other: name "ab" with
// key "c" gives "2:abc", name "a" with key "bc" gives "1:abc". The stamp changes with the names,
// the row keys and their order, but not with a logo or a time. The 16 hexadecimal digits kept are
// 64 bits of the hash.
std::string folder_list_stamp(const std::vector<MonitorFolder>& folders) {
    std::string listed;
    for (const MonitorFolder& folder : folders)
        listed += std::to_string(folder.name.size()) + ":" + folder.name + folder.row_key + "\n";
    return sha256_hex(listed).substr(0, 16);
}

std::vector<std::string> configuration_warnings(const AppSettings& settings) {
    std::vector<std::string> warnings;
    if (settings.ssl_mode == "reverse_proxy" && is_blank(settings.reverse_proxy_server_name))
        warnings.emplace_back("reverse proxy ssl mode is enabled but no domain/server name is configured");
    const bool has_token = !is_blank(settings.telegram_bot_token);
    // The parsed list is tested, not the raw text, so a field that holds no valid id counts as
    // having none. Token and ids belong together: one without the other gives a warning, both or
    // neither gives none.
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

std::string fetch_latest_version(const std::string& marker_url, unsigned timeout_secs) {
    // A version is a short line: nothing longer is read.
    constexpr std::size_t kMarkerLimit = 4096;
    // With "-f" curl fails on an HTTP error status; otherwise the text of an error page would be
    // taken for a version. "-L" follows redirects, and the timeout bounds how long the page can
    // wait for this run.
    auto run = run_curl_capped(
        curl_process_request({"-fsSL", "--max-time", std::to_string(timeout_secs)}, curl_config_line("url", marker_url)),
        kMarkerLimit);
    // Whatever goes wrong, the answer is the node's own version, so the caller gets a usable
    // string and has no error to handle.
    if (!run || run->too_large || !run->outcome.succeeded()) return std::string(kVersion);
    // Trimming drops the line break that usually ends such a file. A file of nothing but white
    // space is handled like a failed fetch.
    const std::string text(trim(run->outcome.stdout_text()));
    return text.empty() ? std::string(kVersion) : text;
}

}  // namespace castellavor
