#include "app/database_choice.hpp"

#include "storage/admin_accounts.hpp"
#include "util/files.hpp"
#include "util/root_view.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string_view>

namespace castellavor {
namespace {

// Files a node of every version leaves in a data directory it ran in: the engine key that init
// and serve make, the monitors' state, and the lock serve holds.
constexpr std::array<std::string_view, 3> kNodeTraces = {".engine.key", "monitor_state.json", "serve.lock"};

// Whether something is at the path; one that cannot be looked at counts as there, so it is
// never taken for a place to make a new database.
bool something_at(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 || (errno != ENOENT && errno != ENOTDIR);
}

bool node_ran_in(const std::string& data_dir) {
    return std::ranges::any_of(kNodeTraces, [&](std::string_view trace) { return something_at(join_path(data_dir, trace)); });
}

// Whether the database holds an admin account; none when that cannot be told (it cannot be read,
// or is busy beyond the runner's wait), so a database in use is never passed over for another.
std::optional<bool> holds_account(const std::string& db_path) {
    struct stat info {};
    if (::stat(db_path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    if (info.st_size == 0) return false;
    auto account = load_first_admin(db_path);
    if (!account) return std::nullopt;
    return account->has_value();
}

// The files found, each named once however many paths lead to it, and never the data
// directory's own database.
class DistinctFiles {
public:
    explicit DistinctFiles(const std::string& own) { (void)add(own); }

    // Whether the path names a file not seen yet.
    bool add(const std::string& path) {
        struct stat info {};
        if (path.empty() || ::stat(path.c_str(), &info) != 0) return false;
        const bool seen = std::ranges::any_of(seen_, [&](const struct stat& other) { return same_file(other, info); });
        if (!seen) seen_.push_back(info);
        return !seen;
    }

private:
    std::vector<struct stat> seen_;
};

std::string installed_databases_text(const std::vector<std::string>& databases) {
    if (databases.size() == 1) return "the installed node's database is " + databases.front();
    std::string text = "the installed nodes' databases are ";
    for (std::size_t i = 0; i < databases.size(); ++i)
        text += (i == 0 ? "" : i + 1 == databases.size() ? " and " : ", ") + databases[i];
    return text;
}

constexpr std::string_view kNameIt = ": name the one to use with --db";

Result<ChosenDatabase> choose_missing(const std::string& data_dir, const std::string& own, bool installed_found,
                                      const std::string& installed, const std::vector<std::string>& elsewhere) {
    const bool ran = node_ran_in(data_dir);
    // An earlier version's install keeps its database where the earlier rule put it: a new one
    // beside it would start the node without its accounts, monitors and history.
    if (installed_found && ran)
        return ChosenDatabase{installed, "the data directory " + data_dir + " has no castellavor.db: using " + installed +
                                             ", the database an earlier version used with it"};
    std::vector<std::string> found = elsewhere;
    if (installed_found) found.insert(found.begin(), installed);
    if (!found.empty())
        return fail("the data directory " + data_dir + " has no castellavor.db, and " + installed_databases_text(found) +
                    std::string(kNameIt));
    if (ran)
        return fail("the data directory " + data_dir +
                    " has no castellavor.db, though a node ran in it: name the database it used with --db");
    return ChosenDatabase{own, std::nullopt};
}

// A database without an account, made by a build that took the data directory's own file,
// beside an install whose database holds the accounts.
Result<ChosenDatabase> choose_beside_accounts(const std::string& data_dir, const std::string& own,
                                              bool installed_found, const std::string& installed,
                                              const std::vector<std::string>& elsewhere) {
    if (!node_ran_in(data_dir) || holds_account(own) != false) return ChosenDatabase{own, std::nullopt};
    if (installed_found && holds_account(installed) == true)
        return ChosenDatabase{installed, "the database " + own + " has no admin account: using " + installed +
                                             ", the database an earlier version used with " + data_dir +
                                             ", which holds the accounts"};
    for (const std::string& other : elsewhere)
        if (holds_account(other) == true)
            return fail("the database " + own + " has no admin account, and the installed node's database " + other +
                        " holds accounts" + std::string(kNameIt));
    return ChosenDatabase{own, std::nullopt};
}

}  // namespace

std::string database_in(const std::string& data_dir) { return data_dir + "/castellavor.db"; }

Result<ChosenDatabase> choose_database(const std::string& data_dir, const EarlierDatabases& earlier) {
    const std::string own = database_in(data_dir);
    DistinctFiles files(own);
    const bool installed_found = files.add(earlier.installed);
    std::vector<std::string> elsewhere;
    for (const std::string& other : earlier.elsewhere)
        if (files.add(other)) elsewhere.push_back(other);
    if (!something_at(own)) return choose_missing(data_dir, own, installed_found, earlier.installed, elsewhere);
    if (!installed_found && elsewhere.empty()) return ChosenDatabase{own, std::nullopt};
    return choose_beside_accounts(data_dir, own, installed_found, earlier.installed, elsewhere);
}

}  // namespace castellavor
