#pragma once

// Which database a data directory given without --db means. Earlier versions kept an install's
// database where their rule put it (castellavor.db of the data directory their unit or their
// program's place gave, whatever --data-dir said), and one build after them made a new, empty one
// in the data directory given: a node of this version serves the install's database, and no
// command makes one beside it, whichever copy of the program runs it.

#include "util/result.hpp"

#include <optional>
#include <string>
#include <vector>

namespace castellavor {

struct EarlierDatabases {
    // Where the earlier rule put the database of this program's install (its unit, else its place).
    std::string installed;
    // Installs found elsewhere, looked for when no unit or init script names a place: the
    // databases the earlier rule gives the command link's program and the known install roots.
    // A copy of the program run from another folder finds them, though nothing proves which one
    // a data directory was used with.
    std::vector<std::string> elsewhere = {};
};

struct ChosenDatabase {
    std::string db_path;
    std::optional<std::string> note;  // one line, said when the command starts
};

// The database a data directory holds when no --db names one: its castellavor.db.
std::string database_in(const std::string& data_dir);

// The data directory's castellavor.db, except where an earlier install's database (another file)
// is found beside a directory a node ran in (its engine key, state file or serve.lock):
// - castellavor.db is missing: the installed database is used and the note says so; an install
//   found only elsewhere, or none where a node ran, or an installed one beside a directory no node
//   ran in, chooses nothing: the error names the files found.
// - castellavor.db holds no admin account while the installed database holds some (an earlier
//   build made it beside the install's): the installed one is used and the note names both; an
//   install found only elsewhere that holds accounts chooses nothing, and the error names both.
Result<ChosenDatabase> choose_database(const std::string& data_dir, const EarlierDatabases& earlier);

}  // namespace castellavor
