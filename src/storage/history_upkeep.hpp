#pragma once

// Background work on the per-monitor history (storage/monitor_history.hpp): filling the gaps from
// the stored snapshots, newest first; gathering the rows of complete blocks of snapshots into
// their blocks; removing the second copy of every result that an earlier version kept
// (`check_results`); and dropping texts and aliases that no kept snapshot needs.
// Every step is one short transaction, so the monitor cycle and the panel never wait long for
// the database while it runs.

#include "util/result.hpp"

#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>

namespace castellavor {

struct HistoryFillStep {
    std::uint64_t snapshots = 0;   // snapshots read into the history by this step
    std::uint64_t results = 0;     // results among them
    std::uint64_t unreadable = 0;  // snapshots among them whose results do not read
    bool gaps_left = false;
};

// Fills up to `max_snapshots` of the newest snapshot ids that have no history yet.
Result<HistoryFillStep> fill_history_step(const std::string& database_path, std::uint64_t max_snapshots);

struct HistoryGatherStep {
    std::uint64_t snapshots = 0;  // snapshot ids whose rows went into their blocks
    bool left = false;            // complete blocks with rows of their own remain
};

// Gathers the rows of up to `max_snapshots` snapshot ids (whole blocks), from the oldest that still
// has rows of its own, into their blocks; only blocks that no later snapshot can fall into.
Result<HistoryGatherStep> gather_history_step(const std::string& database_path, std::uint64_t max_snapshots);

// Removes up to `max_rows` rows of the earlier copy, or the whole table once that few are left.
// Returns the rows removed; 0 when the copy is gone.
Result<std::uint64_t> reclaim_earlier_copy_step(const std::string& database_path, std::uint64_t max_rows);

// Drops the texts and aliases that no kept snapshot can need any more, and gaps below them.
Status sweep_history(const std::string& database_path);

// Makes the snapshots stored since the newest one the history knows of (by another program, or
// a version without this history) a gap to fill.
Status adopt_unknown_snapshots(const std::string& database_path);

struct HistoryUpkeepTiming {
    // Each step aims at taking about this long (its transaction a part of it).
    std::chrono::milliseconds step_target{500};
    std::chrono::milliseconds pause_between_steps{50};
    std::chrono::seconds progress_every{5};
    std::chrono::milliseconds idle_wait{10000};
    std::chrono::seconds sweep_every{3600};
};

// The service's timing: the defaults, with the wait between idle rounds taken from
// CASTELLAVOR_HISTORY_UPKEEP_IDLE_MS when that holds a positive number of milliseconds (tests
// that store snapshots behind the service's back shorten it this way).
HistoryUpkeepTiming service_history_upkeep_timing();

// One round: adopts unknown snapshots and fills every gap, gathers complete blocks, then removes the
// earlier copy, then sweeps when it is due, writing its progress to `log`. Returns once there is
// nothing left to do.
Status run_history_upkeep_round(const std::string& database_path, std::ostream& log,
                                const HistoryUpkeepTiming& timing, bool sweep_due);

// Runs rounds for as long as the service runs; a failed round is reported and tried again later.
[[noreturn]] void run_history_upkeep(const std::string& database_path, std::ostream& log,
                                     const HistoryUpkeepTiming& timing);

}  // namespace castellavor
