#pragma once

#include "model/persisted_state.hpp"
#include "model/system_sample.hpp"
#include "storage/database_cache.hpp"
#include "storage/settings.hpp"
#include "util/background_turn.hpp"
#include "util/guarded.hpp"
#include "util/removal_board.hpp"
#include "util/result.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace castellavor {

// What the radar turn keeps in memory only.
struct RadarRuntime {
    // When the last radar cycle that failed began (0: none since start-up); the next attempt
    // waits a whole radar period from it instead of retrying every monitor cycle.
    uint64_t failed_attempt_unix = 0;
    // Whether the missing shared secret has been reported; it is said once, at the first turn.
    bool off_reported = false;
};

// What the monitor cycle keeps between cycles, beside the file it mirrors.
struct RuntimeState {
    std::optional<CpuCounters> previous_cpu_counters;
    std::optional<NetCounters> previous_network_counters;
    PersistedState persisted;
    RadarRuntime radar;
    // The checks row (its key, which a rename keeps) each monitor's entries in `persisted` were
    // kept for, as the last cycle knew them: a rename, delete or swap made since moves or drops
    // them before they are used again.
    std::map<std::string, std::int64_t> monitor_rows;
};

// What the engines share of the running service: its files, the runtime state behind its lock
// and the kept settings. The service's own context (app/app_context.hpp) extends it; engines take
// this record, so they never depend on the application floor.
struct ServiceRecord {
    std::string db_path;
    std::string data_dir;
    std::string state_path;
    std::string hardware_cache_path;
    std::string branding_dir;
    Guarded<RuntimeState> runtime{"failed to lock runtime state"};
    // What the kept answers read, read again once the database's files change.
    StoredPartKeyReader stored_part_keys;
    // The settings every request and loop reads, kept while the settings are unchanged.
    DatabaseCache<AppSettings> settings_cache{StoredPart::Settings};
    // Tunnels of deleted, renamed or changed monitors being taken down in the background, by the
    // monitor's old check ID.
    RemovalBoard tunnel_removals;
    // The radar turn runs beside the monitor cycle, one at a time. Last, so that a turn under
    // way is waited for while everything it uses is still there.
    BackgroundTurn radar_turn;
};

// The settings as stored now, read again only after they changed (load_settings otherwise).
Result<std::shared_ptr<const AppSettings>> current_settings(const ServiceRecord& service);

}  // namespace castellavor
