#pragma once

// Background work on the per-monitor history (storage/monitor_history.hpp): filling the gaps from
// the stored snapshots, newest first; gathering the rows of complete blocks of snapshots into
// their blocks; removing the second copy of every result that an earlier version kept
// (`check_results`); dropping texts and aliases that no kept snapshot needs; and giving the pages
// that removals free back to the file system.
// Every step is one short transaction, so the monitor cycle and the panel never wait long for
// the database while it runs; the one exception is the single rewrite of a file an earlier version
// made, bounded in size and timed right after a snapshot (HistoryUpkeepTiming).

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

// The pages the file holds, and how many of them are free (left by removed rows).
struct FreePages {
    std::uint64_t page_size = 0;
    std::uint64_t pages = 0;
    std::uint64_t free_pages = 0;
    // The file keeps its free pages apart (auto_vacuum INCREMENTAL), so they can be given back a
    // few at a time; a file an earlier version made gives them back only when rewritten whole.
    bool incremental = false;

    std::uint64_t bytes() const { return pages * page_size; }
    std::uint64_t free_bytes() const { return free_pages * page_size; }
};

Result<FreePages> read_free_pages(const std::string& database_path);

// Gives up to `max_pages` free pages of a file in incremental mode back to the file system, in
// one transaction; returns the pages given back.
Result<std::uint64_t> give_back_free_pages_step(const std::string& database_path, std::uint64_t max_pages);

// Rewrites a file that is not in incremental mode into one that is, leaving its free pages out: one
// VACUUM, which holds the database's write lock while it copies the file's content.
Status rewrite_in_incremental_mode(const std::string& database_path);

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
    // Free pages up to this much stay: the next snapshots take them again.
    std::uint64_t free_bytes_kept = std::uint64_t{16} << 20;
    // A file that is not in incremental mode is rewritten once (in the round that removed the
    // earlier copy, else at a sweep) when at least a quarter of it is free and its content is at
    // most this large: the rewrite holds the write lock while it copies that content, about 3.5 s
    // for 350 MB on a busy machine. A larger one keeps its free pages for the snapshots to come.
    std::uint64_t most_rewritten_bytes = std::uint64_t{512} << 20;
    // The rewrite starts right after the cycle stored its next snapshot, waiting that long for it
    // at most, so that the cycle does not wait for the rewrite.
    std::chrono::milliseconds rewrite_after_snapshot_wait{120000};
};

// The service's timing: the defaults, with the wait between idle rounds taken from
// CASTELLAVOR_HISTORY_UPKEEP_IDLE_MS when that holds a positive number of milliseconds (tests
// that store snapshots behind the service's back shorten it this way).
HistoryUpkeepTiming service_history_upkeep_timing();

// One round: adopts unknown snapshots and fills every gap, gathers complete blocks, then removes the
// earlier copy, then sweeps when it is due, then gives free pages back to the file system,
// writing its progress to `log`. Returns once there is nothing left to do.
Status run_history_upkeep_round(const std::string& database_path, std::ostream& log,
                                const HistoryUpkeepTiming& timing, bool sweep_due);

// Runs rounds for as long as the service runs; a failed round is reported and tried again later.
[[noreturn]] void run_history_upkeep(const std::string& database_path, std::ostream& log,
                                     const HistoryUpkeepTiming& timing);

}  // namespace castellavor
