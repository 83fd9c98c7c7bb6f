#pragma once

// Database layouts of earlier versions, for the upgrade tests: a file from before the
// per-monitor history existed has only the snapshots; a version before that kept a second copy of
// every result, written by triggers on `snapshots` (its statements as that version made them);
// the version before this one kept every history row per snapshot, without blocks.

#include <string>

namespace castellavor::testing {

inline constexpr const char* kEarlierCopyLayout = R"sql(CREATE TABLE check_results (
    check_id TEXT NOT NULL,
    created_at_unix INTEGER NOT NULL,
    snapshot_id INTEGER NOT NULL,
    position INTEGER NOT NULL,
    result_json TEXT,
    PRIMARY KEY (check_id, created_at_unix, snapshot_id, position)
) WITHOUT ROWID;
CREATE TRIGGER snapshots_add_check_results AFTER INSERT ON snapshots BEGIN
DELETE FROM check_results WHERE snapshot_id = NEW.id;
INSERT INTO check_results (snapshot_id, position, check_id, created_at_unix, result_json)
    SELECT NEW.id, result.id, json_extract(result.value, '$.id'), NEW.created_at_unix, result.value
    FROM json_each(CASE WHEN CASE WHEN typeof(NEW.results_json) = 'text' AND json_valid(NEW.results_json) THEN NOT EXISTS (SELECT 1 FROM json_each(NEW.results_json) WHERE type <> 'object' OR typeof(key) <> 'integer') ELSE 0 END THEN NEW.results_json ELSE '[]' END) AS result
    WHERE typeof(json_extract(result.value, '$.id')) = 'text';
INSERT INTO check_results (snapshot_id, position, check_id, created_at_unix, result_json)
    SELECT NEW.id, 0, '', NEW.created_at_unix, NULL
    WHERE NOT (CASE WHEN typeof(NEW.results_json) = 'text' AND json_valid(NEW.results_json) THEN NOT EXISTS (SELECT 1 FROM json_each(NEW.results_json) WHERE type <> 'object' OR typeof(key) <> 'integer') ELSE 0 END);
END;
CREATE TRIGGER snapshots_remove_check_results AFTER DELETE ON snapshots BEGIN
DELETE FROM check_results WHERE snapshot_id = OLD.id;
END;
CREATE TRIGGER snapshots_replace_check_results
    AFTER UPDATE OF id, created_at_unix, results_json ON snapshots BEGIN
DELETE FROM check_results WHERE snapshot_id = OLD.id;
INSERT INTO check_results (snapshot_id, position, check_id, created_at_unix, result_json)
    SELECT NEW.id, result.id, json_extract(result.value, '$.id'), NEW.created_at_unix, result.value
    FROM json_each(CASE WHEN CASE WHEN typeof(NEW.results_json) = 'text' AND json_valid(NEW.results_json) THEN NOT EXISTS (SELECT 1 FROM json_each(NEW.results_json) WHERE type <> 'object' OR typeof(key) <> 'integer') ELSE 0 END THEN NEW.results_json ELSE '[]' END) AS result
    WHERE typeof(json_extract(result.value, '$.id')) = 'text';
INSERT INTO check_results (snapshot_id, position, check_id, created_at_unix, result_json)
    SELECT NEW.id, 0, '', NEW.created_at_unix, NULL
    WHERE NOT (CASE WHEN typeof(NEW.results_json) = 'text' AND json_valid(NEW.results_json) THEN NOT EXISTS (SELECT 1 FROM json_each(NEW.results_json) WHERE type <> 'object' OR typeof(key) <> 'integer') ELSE 0 END);
END;
CREATE INDEX idx_check_results_snapshot ON check_results (snapshot_id);
)sql";

// Turns a file made by this version's set-up, holding no snapshot yet, into one of a version
// before the history tables; with the earlier copy as the version before this one left it.
inline std::string earlier_layout_sql(bool with_earlier_copy) {
    std::string sql =
        "DROP TABLE history_names; DROP TABLE history_texts; DROP TABLE history_points; DROP TABLE history_blocks; "
        "DROP TABLE history_unreadable; DROP TABLE history_aliases; DROP TABLE history_gaps; "
        "DROP TABLE history_progress;\n";
    if (with_earlier_copy) sql += kEarlierCopyLayout;
    return sql;
}

// Turns a file made by this version's set-up into one of the version that kept its history rows
// per snapshot only.
inline constexpr const char* kRowsPerSnapshotLayout = "DROP TABLE history_blocks;";

}  // namespace castellavor::testing
