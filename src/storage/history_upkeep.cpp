/*
 * Brings the per-monitor history up to date with the stored snapshots and shrinks the database
 * file, in small steps with pauses in which other writers get their turn. A round fills gaps,
 * gathers rows into blocks, removes the earlier copy, sweeps when that is due, and gives free
 * pages back last, since the work before it frees them. Each step reads where it stands from the
 * database, so a restarted process goes on from the last committed step. The first error ends the
 * round; the endless loop logs it and starts another round after the idle wait.
 */
#include "storage/history_upkeep.hpp"

#include "storage/monitor_history.hpp"
#include "storage/row_reader.hpp"
#include "storage/snapshots.hpp"
#include "storage/sql_runner.hpp"
#include "util/clock.hpp"

#include <algorithm>
#include <thread>

namespace castellavor {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kEarlierCopy = "check_results";

// Rows a step starts with; later steps are scaled to the time a step took, within these bounds.
// A step's own sqlite3 runs cost a fixed share on a busy machine, so a step is never tiny.
constexpr std::uint64_t kFirstStepRows = 20000;
constexpr std::uint64_t kFewestStepRows = 2000;
constexpr std::uint64_t kMostStepRows = 200000;
// Bounds how many snapshots one step holds in memory: with one result per snapshot, the row target
// alone would allow 200000.
constexpr std::uint64_t kMostFillSnapshots = 512;
// Snapshots a gathering step starts with, and its bounds: whole blocks.
constexpr std::uint64_t kFirstGatherSnapshots = 4 * kHistoryBlockSnapshots;
constexpr std::uint64_t kFewestGatherSnapshots = kHistoryBlockSnapshots;
constexpr std::uint64_t kMostGatherSnapshots = 256 * kHistoryBlockSnapshots;
// Free pages a step gives back, at first the fewest (4 KiB pages: 1 MB to 256 MB); later steps
// are scaled to the time a step took.
constexpr std::uint64_t kFewestFreePagesStep = 256;
constexpr std::uint64_t kMostFreePagesStep = 65536;

// A run of snapshot ids, both ends included, whose results still have to be read into the history;
// `row` is the rowid by which the step shrinks it.
struct NewestGap {
    std::int64_t row = 0;
    std::int64_t first = 0;
    std::int64_t last = 0;
};

// The two-argument MAX is SQLite's scalar one: a gap of 5 to 40 with the oldest snapshot at 20
// comes back as 20 to 40. With the oldest at 50 it comes back as 50 to 40, an empty range, which
// the fill step then deletes without reading a snapshot. With no snapshots at all the start
// becomes last_snapshot_id + 1, which is empty in the same way.
Result<std::optional<NewestGap>> newest_gap(const std::string& database_path) {
    // A gap's start below the oldest snapshot kept is of no use: those snapshots are gone.
    auto rows = query_sql_rows(database_path,
                               "SELECT rowid AS gap, MAX(first_snapshot_id, COALESCE((SELECT MIN(id) FROM snapshots), "
                               "last_snapshot_id + 1)) AS first_snapshot_id, last_snapshot_id FROM history_gaps "
                               "ORDER BY last_snapshot_id DESC LIMIT 1;");
    if (!rows) return fail(rows.error());
    if (rows->empty()) return std::optional<NewestGap>();
    const SqlRow& row = rows->front();
    return std::optional<NewestGap>(
        NewestGap{row_int64(row, "gap"), row_int64(row, "first_snapshot_id"), row_int64(row, "last_snapshot_id")});
}

std::string unreadable_marks_sql(const std::vector<std::int64_t>& snapshot_ids) {
    std::string sql;
    // OR IGNORE lets an id that is already marked pass, where a plain INSERT would break off the
    // whole step's script.
    for (std::int64_t id : snapshot_ids)
        sql += "INSERT OR IGNORE INTO history_unreadable (snapshot_id) VALUES (" + std::to_string(id) + ");\n";
    return sql;
}

Result<bool> earlier_copy_present(const std::string& database_path) {
    // The catalogue is asked first because a statement naming a table that does not exist fails in
    // SQLite, and the table is gone for good once it has been dropped.
    auto rows = query_sql_rows(database_path, "SELECT EXISTS (SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = " +
                                                  sql_quote(kEarlierCopy) + ") AS present;");
    if (!rows) return fail(rows.error());
    return !rows->empty() && row_int64(rows->front(), "present") == 1;
}

// The next step's size: this step's, scaled so that a step takes about the target time.
std::uint64_t scaled_size(std::uint64_t size, Clock::duration took, std::chrono::milliseconds target,
                          std::uint64_t fewest, std::uint64_t most) {
    // A step under a millisecond counts as one, which keeps the division defined. The factor stays
    // between 0.5 and 2, so one unusually slow or fast step cannot throw the size far off: with a
    // target of 500 ms, 20000 rows that took 2000 ms give 0.25, raised to 0.5, so the next step
    // takes 10000.
    const auto took_ms = std::max<std::int64_t>(1, std::chrono::duration_cast<std::chrono::milliseconds>(took).count());
    const double scale = std::clamp(static_cast<double>(target.count()) / static_cast<double>(took_ms), 0.5, 2.0);
    return std::clamp<std::uint64_t>(static_cast<std::uint64_t>(static_cast<double>(size) * scale), fewest, most);
}

std::uint64_t scaled_rows(std::uint64_t rows, Clock::duration took, std::chrono::milliseconds target) {
    return scaled_size(rows, took, target, kFewestStepRows, kMostStepRows);
}

std::string seconds_since(Clock::time_point started) {
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started).count()) + " s";
}

void say(std::ostream& log, const std::string& line) { log << (line + "\n") << std::flush; }

Status fill_gaps(const std::string& database_path, std::ostream& log, const HistoryUpkeepTiming& timing) {
    // Adoption comes before the progress is read, so that snapshots beyond known_through are dealt
    // with before the fill decides whether there is work.
    if (auto adopted = adopt_unknown_snapshots(database_path); !adopted) return adopted;
    auto progress = history_fill_progress(database_path);
    if (!progress) return fail(progress.error());
    if (progress->remaining == 0) return ok();
    say(log, "history fill: reading " + std::to_string(progress->remaining) +
                 " stored snapshots into the per-monitor history, newest first");
    const auto started = Clock::now();
    auto reported = started;
    // The first step reads one snapshot to learn how many results one holds; the later ones aim at
    // `rows` results, scaled to the time each took.
    std::uint64_t rows = kFirstStepRows;
    std::uint64_t batch = 1;
    bool first = true;
    std::uint64_t snapshots = 0;
    std::uint64_t unreadable = 0;
    while (true) {
        const auto step_started = Clock::now();
        auto step = fill_history_step(database_path, batch);
        if (!step) return fail(step.error());
        if (!step->gaps_left) break;
        snapshots += step->snapshots;
        unreadable += step->unreadable;
        // A step can cover only ids whose snapshots are gone; it then says nothing about speed,
        // and the division below would be by zero, so the batch stays as it is.
        if (step->snapshots != 0) {
            // The first step's time belongs to a single snapshot and not to `rows` results, so it
            // must not scale `rows`.
            if (!first) rows = scaled_rows(rows, Clock::now() - step_started, timing.step_target);
            first = false;
            // Turns the row target into snapshots: at 50 results per snapshot, 20000 rows make a
            // batch of 400. Unreadable snapshots count as snapshots but add no results, so the
            // average can come out as 0 and is raised to 1 before it divides.
            const std::uint64_t per_snapshot = std::max<std::uint64_t>(1, step->results / step->snapshots);
            batch = std::clamp<std::uint64_t>(rows / per_snapshot, 1, kMostFillSnapshots);
        }
        if (Clock::now() - reported >= timing.progress_every) {
            reported = Clock::now();
            // Progress is only for the log, so a failed read skips the line and the fill goes on.
            // The min keeps the unsigned subtraction from wrapping when more remain than the total
            // says.
            if (auto now = history_fill_progress(database_path))
                say(log, "history fill: " + std::to_string(now->total - std::min(now->remaining, now->total)) + " of " +
                             std::to_string(now->total) + " snapshots (" + std::to_string(now->percent_done()) + "%)");
        }
        std::this_thread::sleep_for(timing.pause_between_steps);
    }
    say(log, "history fill: done, " + std::to_string(snapshots) + " snapshots (" + std::to_string(unreadable) +
                 " unreadable) in " + seconds_since(started));
    return ok();
}

// Quiet while a step or two keeps up with the cycle; a backlog (the rows of a version before the
// blocks) gets its progress in the log.
Status gather_blocks(const std::string& database_path, std::ostream& log, const HistoryUpkeepTiming& timing) {
    const auto started = Clock::now();
    auto reported = started;
    std::uint64_t span = kFirstGatherSnapshots;
    std::uint64_t gathered = 0;
    bool told = false;
    while (true) {
        const auto step_started = Clock::now();
        auto step = gather_history_step(database_path, span);
        if (!step) return fail(step.error());
        // Counted before the check for the end, because the last step can gather rows and still
        // report nothing left.
        gathered += step->snapshots;
        if (!step->left) break;
        // Reached only when a step leaves work behind, so a round that needs a single step logs
        // nothing, at its start or at its end.
        if (!told) {
            told = true;
            say(log, "history: gathering the rows of stored snapshots into blocks, oldest first");
        }
        span = scaled_size(span, Clock::now() - step_started, timing.step_target, kFewestGatherSnapshots,
                           kMostGatherSnapshots);
        // Rounded down to whole blocks: four blocks scaled by 0.65 are 2.6 and become 2. The lower
        // bound is one block, so the span never gets to 0.
        span -= span % kHistoryBlockSnapshots;
        if (Clock::now() - reported >= timing.progress_every) {
            reported = Clock::now();
            say(log, "history: the rows of " + std::to_string(gathered) + " snapshots gathered");
        }
        std::this_thread::sleep_for(timing.pause_between_steps);
    }
    if (told)
        say(log, "history: the rows of " + std::to_string(gathered) + " snapshots gathered into blocks in " +
                     seconds_since(started));
    return ok();
}

// True when it removed the copy in this call.
Result<bool> reclaim_earlier_copy(const std::string& database_path, std::ostream& log,
                                  const HistoryUpkeepTiming& timing) {
    auto present = earlier_copy_present(database_path);
    if (!present) return fail(present.error());
    if (!*present) return false;
    say(log, "history: removing the earlier copy of every stored result, a batch at a time");
    const auto started = Clock::now();
    auto reported = started;
    std::uint64_t batch = kFirstStepRows;
    std::uint64_t removed = 0;
    while (true) {
        const auto step_started = Clock::now();
        auto step = reclaim_earlier_copy_step(database_path, batch);
        if (!step) return fail(step.error());
        removed += *step;
        // A step that returns less than the batch has dropped the table. When exactly `batch` rows
        // were left, the table is dropped too but the count equals the batch; the next step then
        // finds no table, returns 0 and ends the loop. The comparison has to come before `batch`
        // is rescaled.
        if (*step < batch) break;
        batch = scaled_rows(batch, Clock::now() - step_started, timing.step_target);
        if (Clock::now() - reported >= timing.progress_every) {
            reported = Clock::now();
            say(log, "history: " + std::to_string(removed) + " rows of the earlier copy removed");
        }
        std::this_thread::sleep_for(timing.pause_between_steps);
    }
    say(log, "history: earlier copy removed (" + std::to_string(removed) + " rows) in " + seconds_since(started));
    return true;
}

std::string megabytes(std::uint64_t bytes) {
    // Rounds to the nearest million bytes: 1499999 gives 1 MB, 1500000 gives 2 MB.
    return std::to_string((bytes + 500000) / 1000000) + " MB";
}

Result<std::int64_t> newest_snapshot_id(const std::string& database_path) {
    auto rows = query_sql_rows(database_path, "SELECT COALESCE(MAX(id), 0) AS newest FROM snapshots;");
    if (!rows) return fail(rows.error());
    return rows->empty() ? std::int64_t{0} : row_int64(rows->front(), "newest");
}

// Returns once the cycle stored a snapshot after the call, or after `longest`.
void wait_for_next_snapshot(const std::string& database_path, std::chrono::milliseconds longest) {
    // A zero or negative limit means no wait. A failed read ends the wait as well, since there is
    // nothing left to compare, and the caller goes on to the rewrite.
    if (longest.count() <= 0) return;
    const auto newest = newest_snapshot_id(database_path);
    if (!newest) return;
    const auto until = Clock::now() + longest;
    while (Clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        const auto now = newest_snapshot_id(database_path);
        if (!now || *now != *newest) return;
    }
}

// A file not yet in incremental mode gives its free pages back by one rewrite, when a quarter of
// it is free and the rewrite stays within its bound.
Status rewrite_once(const std::string& database_path, const FreePages& free, std::ostream& log,
                    const HistoryUpkeepTiming& timing) {
    // The bytes in use are what VACUUM has to copy, so they are held against the bound, not the
    // size of the file.
    const std::uint64_t content = free.bytes() - free.free_bytes();
    // Multiplying avoids rounding: of 1000 pages, 249 free ones give 996 and the file is left
    // alone, while 250 give 1000 and it qualifies. Declining is a normal outcome, not an error.
    if (free.free_pages * 4 < free.pages || content > timing.most_rewritten_bytes) return ok();
    wait_for_next_snapshot(database_path, timing.rewrite_after_snapshot_wait);
    say(log, "history: rewriting the file once to give its " + megabytes(free.free_bytes()) +
                 " of free pages back (" + megabytes(content) + " to copy)");
    const auto started = Clock::now();
    if (auto rewritten = rewrite_in_incremental_mode(database_path); !rewritten) return rewritten;
    // Read only for the log line; if it fails, the rewrite still counts as done and the new size
    // is left out.
    const auto after = read_free_pages(database_path);
    say(log, "history: the file rewritten in " +
                 std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count()) +
                 " ms" + (after ? "; it now holds " + megabytes(after->bytes()) : std::string()));
    return ok();
}

// Free pages beyond what the next snapshots take again go back to the file system, a step at a
// time, each step one transaction aiming at the step target. The rewrite of a file not in
// incremental mode is tried only when `may_rewrite` (right after the earlier copy went, and at each
// sweep), so one that fails, for want of disk space say, is not tried again every round.
Status give_back_free_pages(const std::string& database_path, std::ostream& log, const HistoryUpkeepTiming& timing,
                            bool may_rewrite) {
    auto free = read_free_pages(database_path);
    if (!free) return fail(free.error());
    if (free->free_bytes() <= timing.free_bytes_kept) return ok();
    if (!free->incremental) return may_rewrite ? rewrite_once(database_path, *free, log, timing) : ok();
    say(log, "history: giving " + megabytes(free->free_bytes()) + " of free pages back, a step at a time");
    const auto started = Clock::now();
    std::uint64_t pages = kFewestFreePagesStep;
    std::uint64_t given = 0;
    std::uint64_t steps = 0;
    while (true) {
        const auto step_started = Clock::now();
        auto step = give_back_free_pages_step(database_path, pages);
        if (!step) return fail(step.error());
        given += *step;
        if (*step == 0) break;
        ++steps;
        // free_bytes_kept decides only whether the steps start; they stop at the first one that
        // gives back fewer pages than it was asked for. As above, this check needs the size that
        // was asked for, so it precedes the rescaling.
        if (*step < pages) break;
        pages = scaled_size(pages, Clock::now() - step_started, timing.step_target, kFewestFreePagesStep,
                            kMostFreePagesStep);
        std::this_thread::sleep_for(timing.pause_between_steps);
    }
    say(log, "history: " + megabytes(given * free->page_size) + " of free pages given back in " +
                 std::to_string(steps) + " steps, " + seconds_since(started));
    return ok();
}

}  // namespace

Result<FreePages> read_free_pages(const std::string& database_path) {
    auto rows = query_sql_rows(database_path, "SELECT page_size, page_count, freelist_count, auto_vacuum FROM "
                                              "pragma_page_size(), pragma_page_count(), pragma_freelist_count(), "
                                              "pragma_auto_vacuum();");
    if (!rows) return fail(rows.error());
    if (rows->empty()) return fail("failed to read the database's free pages: no row");
    const SqlRow& row = rows->front();
    // SQLite reports auto_vacuum as 0 for none, 1 for full and 2 for incremental.
    return FreePages{row_uint64(row, "page_size"), row_uint64(row, "page_count"), row_uint64(row, "freelist_count"),
                     row_int64(row, "auto_vacuum") == 2};
}

Result<std::uint64_t> give_back_free_pages_step(const std::string& database_path, std::uint64_t max_pages) {
    auto before = read_free_pages(database_path);
    if (!before) return fail(before.error());
    if (!before->incremental || before->free_pages == 0) return std::uint64_t{0};
    // SQLite takes a count below 1 as the whole free list, so a 0 passed on would turn a small
    // step into one of unbounded length.
    const std::uint64_t pages = std::max<std::uint64_t>(max_pages, 1);
    if (auto given = execute_sql(database_path, "PRAGMA incremental_vacuum(" + std::to_string(pages) + ");"); !given)
        return fail(given.error());
    auto after = read_free_pages(database_path);
    if (!after) return fail(after.error());
    // The result is measured, not assumed. Another process may free pages between the two reads,
    // and the min then makes it 0 where the unsigned subtraction would wrap.
    return before->free_pages - std::min(after->free_pages, before->free_pages);
}

Status rewrite_in_incremental_mode(const std::string& database_path) {
    // The checkpoint moves the rewritten pages from the log into the file at once, so the log
    // does not keep the file's size beside it.
    return execute_sql(database_path,
                       "PRAGMA auto_vacuum=INCREMENTAL;\nVACUUM;\nPRAGMA wal_checkpoint(TRUNCATE);");
}

Status adopt_unknown_snapshots(const std::string& database_path) {
    auto rows = query_sql_rows(database_path, "SELECT (SELECT COALESCE(MAX(id), 0) FROM snapshots) > "
                                              "(SELECT known_through FROM history_progress) AS behind;");
    if (!rows) return fail(rows.error());
    // This plain read spares the usual case a write lock. The newest id is looked up again inside
    // the transaction, so a snapshot stored in between is covered as well.
    if (rows->empty() || row_int64(rows->front(), "behind") != 1) return ok();
    return execute_sql(database_path, "BEGIN IMMEDIATE;\n" +
                                          adopt_snapshots_sql("(SELECT COALESCE(MAX(id), 0) FROM snapshots)") +
                                          "COMMIT;");
}

Result<HistoryFillStep> fill_history_step(const std::string& database_path, std::uint64_t max_snapshots) {
    auto gap = newest_gap(database_path);
    if (!gap) return fail(gap.error());
    if (!*gap) return HistoryFillStep{};
    const std::int64_t span = static_cast<std::int64_t>(std::max<std::uint64_t>(max_snapshots, 1));
    // Takes the upper end of the gap: from 1 to 100 with a span of 30 it reads 71 to 100 and
    // leaves 1 to 70. The span counts ids, not rows, so fewer snapshots may come back where some
    // were deleted.
    const std::int64_t lowest = std::max((*gap)->first, (*gap)->last - span + 1);
    auto snapshots = query_records(database_path,
                                   "SELECT id, created_at_unix, results_json FROM snapshots WHERE id BETWEEN " +
                                       std::to_string(lowest) + " AND " + std::to_string((*gap)->last) + " ORDER BY id;",
                                   read_snapshot_row);
    if (!snapshots) return fail(snapshots.error());

    HistoryFillStep step{.gaps_left = true};
    std::vector<std::vector<CheckResult>> readable;
    // `inputs` keeps pointers to elements of `readable`. The reservation covers every snapshot
    // read, so push_back never reallocates; without it the earlier pointers would dangle when
    // history_rows_sql uses them.
    readable.reserve(snapshots->size());
    std::vector<SnapshotResults> inputs;
    std::vector<std::int64_t> unreadable;
    for (const StoredSnapshot& snapshot : *snapshots) {
        auto results = parse_check_results_json(snapshot.results_json);
        // Text that cannot be parsed is marked and passed over, since failing here would stop
        // every later round at the same snapshot.
        if (!results) {
            unreadable.push_back(snapshot.id);
            continue;
        }
        step.results += results->size();
        readable.push_back(std::move(*results));
        inputs.push_back({snapshot.id, snapshot.created_at_unix, &readable.back()});
    }
    step.snapshots = snapshots->size();
    step.unreadable = unreadable.size();
    // The rows, the marks and the smaller gap commit together, so a stopped step leaves its range
    // either still in the gap or fully recorded. When the step reached the start of the gap, the
    // new end is one below the start and the DELETE removes the gap.
    const std::string script =
        "BEGIN IMMEDIATE;\n" + history_rows_sql(inputs) + unreadable_marks_sql(unreadable) +
        "UPDATE history_gaps SET first_snapshot_id = " + std::to_string((*gap)->first) +
        ", last_snapshot_id = " + std::to_string(lowest - 1) + " WHERE rowid = " + std::to_string((*gap)->row) + ";\n"
        "DELETE FROM history_gaps WHERE last_snapshot_id < first_snapshot_id;\n"
        "UPDATE history_progress SET fill_total = 0 WHERE NOT EXISTS (SELECT 1 FROM history_gaps);\n"
        "COMMIT;";
    if (auto filled = execute_sql(database_path, script); !filled) return fail(filled.error());
    return step;
}

Result<HistoryGatherStep> gather_history_step(const std::string& database_path, std::uint64_t max_snapshots) {
    auto rows = query_sql_rows(database_path, "SELECT (SELECT MIN(snapshot_id) FROM history_points) AS lowest, "
                                              "(SELECT known_through FROM history_progress) AS known;");
    if (!rows) return fail(rows.error());
    // MIN over an empty table is NULL, not a number, and means there are no loose rows to gather.
    if (rows->empty() || !(*rows)[0]["lowest"].is_number_integer()) return HistoryGatherStep{};
    const std::int64_t lowest = row_int64(rows->front(), "lowest");
    const std::int64_t end = complete_blocks_end(row_int64(rows->front(), "known"));
    if (lowest >= end) return HistoryGatherStep{};
    const auto blocks = static_cast<std::int64_t>(std::max<std::uint64_t>(max_snapshots / kHistoryBlockSnapshots, 1));
    // Ends on a block boundary wherever `lowest` lies: from the middle of block 2 with four blocks
    // asked for, the step runs to the last id of block 5. `end` is exclusive, so the step never
    // passes the complete blocks.
    const std::int64_t last = std::min(end, (lowest / kHistoryBlockSnapshots + blocks) * kHistoryBlockSnapshots) - 1;
    if (auto gathered = execute_sql(database_path, "BEGIN IMMEDIATE;\n" + gather_blocks_sql(lowest, last) + "COMMIT;");
        !gathered)
        return fail(gathered.error());
    // The count is of ids covered, not of rows moved.
    return HistoryGatherStep{static_cast<std::uint64_t>(last - lowest + 1), last + 1 < end};
}

Result<std::uint64_t> reclaim_earlier_copy_step(const std::string& database_path, std::uint64_t max_rows) {
    auto present = earlier_copy_present(database_path);
    if (!present) return fail(present.error());
    if (!*present) return std::uint64_t{0};
    max_rows = std::max<std::uint64_t>(max_rows, 1);
    // Counting stops one past the batch, which is enough to tell whether more than a batch is left
    // and keeps the cost independent of the table's size.
    auto counted = query_sql_rows(database_path, "SELECT COUNT(*) AS left_rows FROM (SELECT 1 FROM check_results LIMIT " +
                                                     std::to_string(max_rows + 1) + ");");
    if (!counted) return fail(counted.error());
    const std::uint64_t left = counted->empty() ? 0 : row_uint64(counted->front(), "left_rows");
    // The last batch goes by dropping the table, which also makes earlier_copy_present answer
    // false from then on.
    if (left <= max_rows) {
        if (auto dropped = execute_sql(database_path, "DROP TABLE check_results;"); !dropped) return fail(dropped.error());
        return left;
    }
    // Up to the batch's last row in key order: first the ids wholly before it, then that id's rows up to it.
    const std::string batch_end = "temp.reclaim_end";
    // OFFSET max_rows - 1 finds the batch's last row. With a batch of 3 over a1, a2, b1, b2 that
    // is b1: the first DELETE takes both rows of a, the second takes b1 and leaves b2 for the next
    // step.
    const std::string script =
        "BEGIN IMMEDIATE;\n"
        "CREATE TEMP TABLE reclaim_end AS SELECT check_id, created_at_unix, snapshot_id, position FROM check_results\n"
        "    ORDER BY 1, 2, 3, 4 LIMIT 1 OFFSET " + std::to_string(max_rows - 1) + ";\n"
        "DELETE FROM check_results WHERE check_id < (SELECT check_id FROM " + batch_end + ");\n"
        "DELETE FROM check_results WHERE check_id = (SELECT check_id FROM " + batch_end + ")\n"
        "    AND (created_at_unix, snapshot_id, position) <= (SELECT created_at_unix, snapshot_id, position FROM " +
        batch_end + ");\n"
        "COMMIT;";
    if (auto deleted = execute_sql(database_path, script); !deleted) return fail(deleted.error());
    return max_rows;
}

Status sweep_history(const std::string& database_path) {
    // With no snapshots this is 0, so positive ids are not below it and stay. An alias that ended
    // at snapshot 10 is kept while 10 is the oldest and goes once 11 is. An open alias has a NULL
    // bound, for which the comparison is never true, so it is kept. Texts stay for kHistoryTextLag
    // ids longer.
    const std::string oldest = "(SELECT COALESCE(MIN(id), 0) FROM snapshots)";
    return execute_sql(database_path, "BEGIN IMMEDIATE;\n"
                                      "DELETE FROM history_texts WHERE last_snapshot_id < " + oldest + " - " +
                                          std::to_string(kHistoryTextLag) + ";\n"
                                      "DELETE FROM history_aliases WHERE last_snapshot_id < " + oldest + ";\n"
                                      "DELETE FROM history_gaps WHERE last_snapshot_id < " + oldest + ";\n"
                                      "COMMIT;");
}

Status run_history_upkeep_round(const std::string& database_path, std::ostream& log,
                                const HistoryUpkeepTiming& timing, bool sweep_due) {
    // The earlier copy is not touched until the fill and the gathering have both succeeded in this
    // round.
    if (auto filled = fill_gaps(database_path, log, timing); !filled) return filled;
    if (auto gathered = gather_blocks(database_path, log, timing); !gathered) return gathered;
    auto reclaimed = reclaim_earlier_copy(database_path, log, timing);
    if (!reclaimed) return fail(reclaimed.error());
    if (sweep_due)
        if (auto swept = sweep_history(database_path); !swept) return swept;
    return give_back_free_pages(database_path, log, timing, *reclaimed || sweep_due);
}

HistoryUpkeepTiming service_history_upkeep_timing() {
    HistoryUpkeepTiming timing;
    // Only the idle wait can be set from the environment; the other timings keep the struct's
    // defaults.
    if (auto idle = milliseconds_from_environment("CASTELLAVOR_HISTORY_UPKEEP_IDLE_MS")) timing.idle_wait = *idle;
    return timing;
}

void run_history_upkeep(const std::string& database_path, std::ostream& log, const HistoryUpkeepTiming& timing) {
    // Counting from the start means the first sweep comes after sweep_every, not in the first
    // round. The steady clock keeps changes of the system time out of it.
    auto last_sweep = Clock::now();
    while (true) {
        const bool sweep_due = Clock::now() - last_sweep >= timing.sweep_every;
        if (auto round = run_history_upkeep_round(database_path, log, timing, sweep_due); !round) {
            say(log, "history upkeep error: " + round.error());
        } else if (sweep_due) {
            last_sweep = Clock::now();
        }
        std::this_thread::sleep_for(timing.idle_wait);
    }
}

}  // namespace castellavor
