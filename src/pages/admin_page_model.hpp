#pragma once

#include "app/app_context.hpp"
#include "app/service_control.hpp"
#include "diagnostics/server_health_builder.hpp"
#include "diagnostics/server_health_report.hpp"
#include "model/admin_section.hpp"
#include "model/check_result.hpp"
#include "model/system_sample.hpp"
#include "network_controls/host_addresses.hpp"
#include "network_controls/socket_inventory.hpp"
#include "model/page_branding.hpp"
#include "monitor/snapshot_summary.hpp"
#include "pages/typed_form.hpp"
#include "storage/backup_tables.hpp"
#include "storage/checks_table.hpp"
#include "storage/network_control_tables.hpp"
#include "storage/self_update_record.hpp"
#include "storage/settings.hpp"
#include "util/result.hpp"

#include <optional>
#include <string>
#include <vector>

namespace castellavor {

// What one admin page renders, read afresh for every page view. Every page has the frame (the
// settings, versions, warnings and branding); the other fields are read only for the section that
// shows them and stay empty on every other one.
struct AdminPageModel {
    AppSettings settings;
    PageBranding branding;
    std::string admin_username;  // panel settings: the first account by id; "admin" when there is none
    std::optional<SelfUpdateRecord> last_self_update;  // panel settings: none before the first update
    std::string current_version;
    std::string latest_version;  // from the release marker, else the running version
    std::vector<std::string> warnings;
    // While a reverse proxy without the key was seen lately: the key file's include line its
    // block lacks. Empty otherwise.
    std::string missing_proxy_key_line;
    std::vector<StoredCheck> checks;      // monitors and folders
    // monitors: tunnels of deleted, renamed or changed monitors still being taken down, or whose
    // teardown failed
    std::vector<RemovalBoard::Entry> tunnel_removals;
    std::vector<MonitorFolder> folders;  // folders: stored folders merged with the checks' groups, by name
    std::vector<CheckResult> latest_results;  // monitors: the newest snapshot's results
    SnapshotSummary summary;                  // monitors: the newest snapshot's summary
    std::optional<SystemSample> latest_system_sample;  // overview: the newest snapshot's sample
    std::optional<ServerHealthReport> server_health;  // only on the server-health page
    std::vector<TrafficWatcher> traffic_watchers;
    std::vector<SpeedLimitRule> speed_limits;
    TcpConnLimit tcp_conn_limit;
    std::vector<PortForwardRule> port_forward_rules;
    std::vector<SourceIpRule> source_ip_rules;
    std::vector<BackupTarget> backup_targets;
    std::vector<BackupJob> backup_jobs;
    std::vector<BackupJobTarget> backup_job_targets;
    std::vector<BackupRecord> backup_records;
    std::vector<SocketInventoryEntry> socket_inventory;  // at most 40; empty when not taken
    std::vector<HostAddressEntry> public_addresses;      // monitors, source IP and forwarding
    std::optional<TypedForm> typed_form;  // after a failed save: what was typed into its form
};

// Seams for tests; the defaults are the service's.
struct AdminPageModelOptions {
    unsigned release_marker_timeout_secs = 6;
    HostAddressTools host_address_tools;
    ServerHealthSources health_sources;
    SocketInventorySources socket_sources = host_socket_sources();
};

// The model of one admin section. Database errors fail it with their text, and so do stored
// results of the newest snapshot that do not read (monitors); everything else (release marker, summary, sample,
// inventories, health report) falls back to an empty or default value. The release marker is
// fetched while the database is read, so a slow marker server delays a page by at most its
// time limit, and the version is then kept between views (KeptReleaseVersion).
Result<AdminPageModel> load_admin_page_model(const AppContext& context, const AppSettings& settings,
                                             AdminSection section, const AdminPageModelOptions& options = {});

// The report, or the empty report in place of an error.
ServerHealthReport health_report_or_empty(Result<ServerHealthReport> report);

// Stored folders by their exact name, joined by the trimmed display group of every check that
// names one; a group's logo and shape come from its first check that names them unless the
// stored folder has its own. Ascending byte order of the names.
std::vector<MonitorFolder> merge_monitor_folders(const std::vector<MonitorFolder>& stored,
                                                 const std::vector<StoredCheck>& checks);

// A stamp of the folder list merge_monitor_folders gives (each folder's name and row key): it
// stays the same while no folder is made, renamed or deleted, so a form can tell whether the
// folders it was drawn beside are still the ones there are.
std::string folder_list_stamp(const std::vector<MonitorFolder>& folders);

// The configuration warnings of the settings, in their fixed order.
std::vector<std::string> configuration_warnings(const AppSettings& settings);

// Where the release server names the latest version.
std::string latest_version_marker_url();

// The trimmed body of the release marker, or the running version when curl cannot fetch it.
std::string fetch_latest_version(const std::string& marker_url, unsigned timeout_secs);

}  // namespace castellavor
