// The node's claim on its network namespace, data directory and database: one only root can
// hold, that nothing an ordinary account does first can take, and that keeps a second node off a
// running node's database whatever directory and namespace it comes from.
#include "app/run_dir_claims.hpp"
#include "app/service_claim.hpp"
#include "storage/schema.hpp"
#include "storage/sql_runner.hpp"
#include "support/namespace_thread.hpp"
#include "support/test_support.hpp"
#include "support/text_checks.hpp"
#include "util/files.hpp"
#include "util/path_guard.hpp"
#include "util/text.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>

namespace castellavor {
namespace {

using namespace std::chrono_literals;
using testing::BackgroundProcess;
using testing::NetworkNamespace;
using testing::TempDir;

constexpr uid_t kOrdinaryAccount = 65534;

// As an ordinary account (uid 65534), inside the namespace: binds the abstract name that once
// claimed a namespace, makes the run directory when one is named (open to all, as a stranger
// would), and opens, locks and keeps each claim file it is given, recording itself in it as a
// node records itself. Says "holding" or "denied" for each file, then "ready".
constexpr const char* kOrdinaryAccountScript = R"(
import fcntl, os, socket, sys, time
old_claim = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
old_claim.bind('\0castellavor-node-serve')
kept = [old_claim]
if sys.argv[1] != '-':
    os.mkdir(sys.argv[1])
    os.chmod(sys.argv[1], 0o777)
for path in sys.argv[2:]:
    try:
        fd = os.open(path, os.O_RDWR | os.O_CREAT, 0o666)
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        os.write(fd, ('%d\n/elsewhere\n' % os.getpid()).encode())
        kept.append(fd)
        print('holding', path, flush=True)
    except OSError as error:
        print('denied', path, error.strerror, flush=True)
print('ready', flush=True)
while True:
    time.sleep(60)
)";

// A node of an earlier version as it holds its data directory: a flock on "serve.lock" there,
// recording a process id (its own, or the ended node's when it plays an end watcher). Its command
// line carries the node's arguments after the script's own: the lock file, the record ("self" or
// a number), the working directory to take ("-": none) and a file to keep open as well ("-").
constexpr const char* kEarlierNodeScript = R"(
import fcntl, os, sys, time
lock, record, cwd, also = sys.argv[1:5]
fd = os.open(lock, os.O_RDWR | os.O_CREAT, 0o600)
fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
os.ftruncate(fd, 0)
os.write(fd, ('%s\n' % (os.getpid() if record == 'self' else record)).encode())
kept = [os.open(also, os.O_RDWR | os.O_CREAT, 0o600)] if also != '-' else []
if cwd != '-':
    os.chdir(cwd)
print('ready', flush=True)
while True:
    time.sleep(60)
)";

struct EarlierNode {
    std::string lock;
    std::vector<std::string> node_args;
    std::string record = "self";
    std::string cwd = "-";
    std::string also_open = "-";
    bool ordinary_account = false;
};

std::unique_ptr<BackgroundProcess> start_earlier_node(const EarlierNode& node) {
    std::vector<std::string> args = {"-c", kEarlierNodeScript, node.lock, node.record, node.cwd, node.also_open};
    args.insert(args.end(), node.node_args.begin(), node.node_args.end());
    std::string program = testing::kSystemPython;
    if (node.ordinary_account) {
        args.insert(args.begin(), {"--reuid=" + std::to_string(kOrdinaryAccount),
                                   "--regid=" + std::to_string(kOrdinaryAccount), "--clear-groups", program});
        program = "setpriv";
    }
    auto process = std::make_unique<BackgroundProcess>(program, args);
    EXPECT_TRUE(testing::wait_until([&] { return process->output().find("ready\n") != std::string::npos; }, 60s))
        << process->output();
    return process;
}

std::unique_ptr<BackgroundProcess> ordinary_account(const NetworkNamespace& ns, const std::string& made_run_dir,
                                                    const std::vector<std::string>& claim_files) {
    std::vector<std::string> args = {"--reuid=" + std::to_string(kOrdinaryAccount),
                                     "--regid=" + std::to_string(kOrdinaryAccount), "--clear-groups",
                                     testing::kSystemPython, "-c", kOrdinaryAccountScript, made_run_dir};
    args.insert(args.end(), claim_files.begin(), claim_files.end());
    auto process = std::make_unique<BackgroundProcess>("ip", ns.wrap("setpriv", args));
    EXPECT_TRUE(testing::wait_until([&] { return process->output().find("ready\n") != std::string::npos; }, 60s))
        << process->output();
    return process;
}

struct stat identity_of(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info;
}

// The names of the three claims a node in `ns` takes for this data directory and database.
std::vector<std::string> claim_files(const std::string& run_dir, const NetworkNamespace& ns, const std::string& data_dir,
                                     const std::string& db) {
    return {join_path(run_dir, claim_file_name("netns", identity_of("/run/netns/" + ns.name()))),
            join_path(run_dir, claim_file_name("data-dir", identity_of(data_dir))),
            join_path(run_dir, claim_file_name("database", identity_of(db)))};
}

std::string error_of(const Result<ServiceClaim>& claimed) { return claimed ? "<claimed>" : claimed.error(); }

// Claims the place from inside the namespace, as a start there would.
Result<ServiceClaim> claim_in(const NetworkNamespace& ns, const ServicePlace& place, std::ostream& log,
                              std::chrono::milliseconds wait = kEndingServiceWait) {
    std::optional<Result<ServiceClaim>> claimed;
    testing::run_in_namespace(ns, [&] { claimed.emplace(claim_service_place(place, log, wait)); });
    return std::move(*claimed);
}

class ServiceClaimTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A stranger may walk to the run directory's parent and write into it, as into /tmp.
        ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
        ASSERT_EQ(::mkdir(open_parent.c_str(), 0700), 0);
        ASSERT_EQ(::chmod(open_parent.c_str(), 01777), 0);
    }

    // Each claim here holds serve.lock as earlier versions did, from a process without --db.
    const testing::MachineTurn turn{testing::kEarlierVersionNodesTurn};
    TempDir dir;
    std::string open_parent = dir.file("open");
    std::string run_dir = open_parent + "/run";
    std::string data = dir.file("data");
    std::string db = dir.file("node.db");
    NetworkNamespace ns;
};

// An ordinary account that made the run directory first, or put claim files into a root-made one
// left open to all, and holds them (with the old abstract name) naming itself, keeps no node
// from claiming its place: what root does not own decides nothing.
TEST_F(ServiceClaimTest, ClaimsAnOrdinaryAccountTookFirstDecideNothing) {
    ASSERT_EQ(::mkdir(data.c_str(), 0700), 0);
    testing::write_text_file(db, "");
    struct Case {
        const char* name;
        bool stranger_makes_run_dir;
    };
    for (const Case& c : {Case{"run directory made by the account", true}, Case{"root's, left open to all", false}}) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(run_dir);
        if (!c.stranger_makes_run_dir) {
            ASSERT_EQ(::mkdir(run_dir.c_str(), 0700), 0);
            ASSERT_EQ(::chmod(run_dir.c_str(), 0777), 0);
        }
        const auto stranger =
            ordinary_account(ns, c.stranger_makes_run_dir ? run_dir : "-", claim_files(run_dir, ns, data, db));
        ASSERT_EQ(testing::count_of(stranger->output(), "holding "), 3u) << stranger->output();

        std::ostringstream log;
        auto claimed = claim_in(ns, {run_dir, data, db}, log, 2s);
        ASSERT_TRUE(claimed) << claimed.error();
        const struct stat run = identity_of(run_dir);
        EXPECT_EQ(run.st_uid, 0u);
        EXPECT_EQ(run.st_mode & 07777, 0700u);
        EXPECT_EQ(log.str().find("moved aside") != std::string::npos, c.stranger_makes_run_dir) << log.str();
        // A second start finds this claim, not the stranger's.
        EXPECT_EQ(error_of(claim_in(ns, {run_dir, data, db}, log, 0ms)),
                  "another service uses " + data + " (process " + std::to_string(::getpid()) + ")");
    }
    for (const auto& entry : std::filesystem::directory_iterator(open_parent))
        if (entry.path() != run_dir) std::filesystem::remove_all(entry.path());
}

// One node per namespace, data directory and database file: a start that finds any of them held
// by a running node ends at once naming it, and makes nothing (not its own data directory or
// database); once the holder lets go, the same start claims it all.
TEST_F(ServiceClaimTest, ASecondStartOnAHeldPlaceIsRefusedNamingTheHolder) {
    NetworkNamespace other_ns;
    const std::string other_data = dir.file("other-data");
    const std::string other_db = dir.file("other.db");
    const std::string linked_db = dir.file("linked.db");
    std::ostringstream log;
    std::optional<Result<ServiceClaim>> first = claim_in(ns, {run_dir, data, db}, log);
    ASSERT_TRUE(*first) << first->error();
    ASSERT_EQ(::link(db.c_str(), linked_db.c_str()), 0);
    const std::string holder = "(process " + std::to_string(::getpid());
    const std::string real_data = resolved_path_or_given(data);

    struct Case {
        const NetworkNamespace* ns;
        std::string data_dir, db_path, said;
    };
    const Case cases[] = {
        {&other_ns, other_data, db,
         "another service uses the database " + db + " " + holder + ", data directory " + real_data + ")"},
        {&other_ns, other_data, linked_db,
         "another service uses the database " + linked_db + " " + holder + ", data directory " + real_data + ")"},
        {&other_ns, data, other_db, "another service uses " + data + " " + holder + ")"},
        {&other_ns, data, db, "another service uses " + data + " " + holder + ")"},
        {&ns, other_data, other_db,
         "another service serves in this network namespace " + holder + ", data directory " + real_data + ")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.data_dir + " " + c.db_path);
        EXPECT_EQ(error_of(claim_in(*c.ns, {run_dir, c.data_dir, c.db_path}, log)), c.said);
        EXPECT_FALSE(std::filesystem::exists(other_data));
        EXPECT_FALSE(std::filesystem::exists(other_db));
    }

    first.reset();
    auto second = claim_in(other_ns, {run_dir, other_data, linked_db}, log);
    EXPECT_TRUE(second) << second.error();
}

// A data directory or database file that another account owns could be changed under the node
// (its keys, its settings): a start there is refused, naming the owner, before it makes anything.
TEST_F(ServiceClaimTest, ADataDirectoryOrDatabaseOfAnotherAccountIsRefused) {
    ASSERT_EQ(::mkdir(data.c_str(), 0700), 0);
    ASSERT_EQ(::chown(data.c_str(), kOrdinaryAccount, kOrdinaryAccount), 0);
    std::ostringstream log;
    EXPECT_EQ(error_of(claim_in(ns, {run_dir, data, db}, log)),
              "the data directory " + data + " belongs to another account (uid 65534)");
    EXPECT_FALSE(std::filesystem::exists(db));

    ASSERT_EQ(::chown(data.c_str(), 0, 0), 0);
    testing::write_text_file(db, "");
    ASSERT_EQ(::chown(db.c_str(), kOrdinaryAccount, kOrdinaryAccount), 0);
    EXPECT_EQ(error_of(claim_in(ns, {run_dir, data, db}, log)),
              "the database " + db + " belongs to another account (uid 65534)");

    ASSERT_EQ(::chown(db.c_str(), 0, 0), 0);
    auto claimed = claim_in(ns, {run_dir, data, db}, log);
    EXPECT_TRUE(claimed) << claimed.error();
}

// An ended node's end watcher holds the data directory's claim, recording nothing, while it
// clears up: a start waits for it rather than refusing, and the watcher of a node whose
// directory another node took over finds it held.
TEST_F(ServiceClaimTest, AnEndingHolderIsWaitedForAndTheEndWatcherSeesATakeover) {
    ASSERT_EQ(::mkdir(data.c_str(), 0700), 0);
    std::ostringstream log;
    auto directory = open_run_dir(run_dir, log);
    ASSERT_TRUE(directory) << directory.error();
    auto watcher = try_claim_file(directory->get(), claim_file_name("data-dir", identity_of(data)));
    ASSERT_TRUE(watcher && watcher->taken);

    // Past its wait it gives up without naming a process it cannot tell.
    EXPECT_EQ(error_of(claim_in(ns, {run_dir, data, db}, log, 0ms)), "another service uses " + data);
    std::thread ends([&] {
        std::this_thread::sleep_for(300ms);
        watcher->file.reset();
    });
    auto claimed = claim_in(ns, {run_dir, data, db}, log, 120s);
    ends.join();
    ASSERT_TRUE(claimed) << claimed.error();

    EXPECT_FALSE(hold_data_dir_lock(run_dir, data, 0ms));
    claimed = std::unexpected<std::string>("let go");
    EXPECT_TRUE(hold_data_dir_lock(run_dir, data, 0ms));
}

// Earlier versions claimed the data directory with "serve.lock" in it, holding it with their
// process id while they served and, without one, while their end watcher cleared up: a start
// refuses the first and waits for the second, and records itself there as they read it, so an
// earlier version started beside it refuses too.
TEST_F(ServiceClaimTest, AnEarlierVersionsLockInTheDataDirectoryIsRespected) {
    ASSERT_EQ(::mkdir(data.c_str(), 0700), 0);
    const std::string earlier_lock = data + "/serve.lock";
    std::ostringstream log;
    const UniqueFd directory(::open(data.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    {
        auto serving = try_claim_file(directory.get(), "serve.lock");
        ASSERT_TRUE(serving && serving->taken);
        testing::write_text_file(earlier_lock, std::to_string(::getpid()) + "\n");
        EXPECT_EQ(error_of(claim_in(ns, {run_dir, data, db}, log)),
                  "another service uses " + data + " (process " + std::to_string(::getpid()) + ")");
    }
    auto watcher = try_claim_file(directory.get(), "serve.lock");
    ASSERT_TRUE(watcher && watcher->taken);
    testing::write_text_file(earlier_lock, "999999999\n");
    EXPECT_EQ(error_of(claim_in(ns, {run_dir, data, db}, log, 0ms)), "another service uses " + data);
    watcher->file.reset();

    auto claimed = claim_in(ns, {run_dir, data, db}, log, 0ms);
    ASSERT_TRUE(claimed) << claimed.error();
    EXPECT_EQ(trim(testing::read_text_file(earlier_lock)), std::to_string(::getpid()));
    auto beside = try_claim_file(directory.get(), "serve.lock");
    ASSERT_TRUE(beside);
    EXPECT_FALSE(beside->taken);
}

// An earlier version's node claims its data directory alone, with serve.lock in it: a start on
// its database finds it by that lock, in the database's own directory or in a data directory
// whose node's command line gives the database (its --db, from its working directory when
// relative, else what an earlier version served without one), and is refused naming it before it
// makes anything. A holder that is no such node decides nothing: another account's process, a
// node of this version (which holds its claims in the run directory), an end watcher, a node on
// another database.
TEST_F(ServiceClaimTest, AnEarlierVersionsNodeOnTheDatabaseIsFoundByItsLock) {
    const std::string x = dir.file("x");
    const std::string x_db = x + "/castellavor.db";
    const std::string d = dir.file("d");
    const std::string strangers = open_parent + "/stranger";
    for (const std::string& made : {x, d}) ASSERT_EQ(::mkdir(made.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(strangers.c_str(), 0700), 0);
    ASSERT_EQ(::chown(strangers.c_str(), kOrdinaryAccount, kOrdinaryAccount), 0);
    testing::write_text_file(x_db, "");
    std::ostringstream log;
    ASSERT_TRUE(open_run_dir(run_dir, log));
    const std::string elsewhere_db = dir.file("elsewhere.db");
    // A unit whose data directory is x: without --db, an earlier version served x's castellavor.db.
    const std::string unit_naming_x = dir.file("node.service");
    testing::write_text_file(unit_naming_x, "[Service]\nExecStart=/opt/vantorel/bin/vantorel serve --data-dir " + x + "\n");

    struct Case {
        const char* name;
        EarlierNode node;
        std::vector<std::string> unit_files;
        std::string refused_for;  // the holder's data directory; empty: the start claims its place
    };
    const std::vector<std::string> no_units;
    const std::vector<std::string> units{unit_naming_x};
    const Case cases[] = {
        {"its lock beside the database", {x + "/serve.lock", {"serve", "--data-dir", x}}, no_units, x},
        {"its --db", {d + "/serve.lock", {"serve", "--data-dir", d, "--db", x_db}}, no_units, d},
        {"its relative --db", {d + "/serve.lock", {"serve", "--data-dir", d, "--db", "x/castellavor.db"}, "self", dir.path()},
         no_units, d},
        {"the earlier default database", {d + "/serve.lock", {"serve", "--data-dir", d}}, units, d},
        {"another database", {d + "/serve.lock", {"serve", "--data-dir", d, "--db", elsewhere_db}}, units, ""},
        {"an end watcher", {x + "/serve.lock", {"serve", "--data-dir", x}, "999999999"}, units, ""},
        {"a node of this version", {x + "/serve.lock", {"serve", "--data-dir", x}, "self", "-", run_dir + "/held.lock"},
         units, ""},
        {"another account", {strangers + "/serve.lock", {"serve", "--db", x_db}, "self", "-", "-", true}, units, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string data = dir.file("new-data");
        std::optional<Result<ServiceClaim>> claimed;
        {
            const auto earlier = start_earlier_node(c.node);
            claimed.emplace(claim_in(ns, {run_dir, data, x_db, c.unit_files}, log, 0ms));
            if (!c.refused_for.empty()) {
                EXPECT_EQ(error_of(*claimed), "another service uses the database " + x_db + " (process " +
                                                  std::to_string(earlier->pid()) + ", data directory " +
                                                  resolved_path_or_given(c.refused_for) + ")");
                EXPECT_FALSE(std::filesystem::exists(data));
            } else {
                EXPECT_TRUE(*claimed) << error_of(*claimed);
            }
        }
        claimed.reset();
        std::filesystem::remove_all(data);
        for (const std::string& lock : {x + "/serve.lock", d + "/serve.lock", strangers + "/serve.lock"})
            std::filesystem::remove(lock);
    }
}

// The real binary on the host's run directory. An ordinary account in the node's namespace
// holds the abstract name that once claimed it and tries the claim files: the run directory is
// root's alone, and the node starts and serves.
TEST(ServiceClaimInService, AnOrdinaryAccountCannotKeepTheNodeFromStarting) {
    NetworkNamespace ns;
    TempDir dir;
    const std::string data = dir.file("data");
    const std::string db = dir.file("node.db");
    ASSERT_EQ(::mkdir(data.c_str(), 0700), 0);
    ASSERT_TRUE(init_schema(db));
    std::ostringstream log;
    ASSERT_TRUE(open_run_dir(std::string(kNodeRunDir), log));
    const auto stranger = ordinary_account(ns, "-", claim_files(std::string(kNodeRunDir), ns, data, db));
    EXPECT_EQ(testing::count_of(stranger->output(), "denied "), 3u) << stranger->output();

    const uint16_t port = testing::free_tcp_port();
    BackgroundProcess node("ip", ns.wrap(testing::node_binary(), {"serve", "--data-dir", data, "--db", db, "--listen",
                                                                  "127.0.0.1:" + std::to_string(port)}));
    EXPECT_TRUE(testing::wait_for_tcp_port("127.0.0.1", port, 60s, &ns)) << node.output();
}

// A second node from another namespace and data directory, on a running node's database by its
// own path or by another name for the same file, ends with status 1 and one line naming the
// node, before it changes anything: the backup run still runs, the blank bind address stays
// blank, no data directory of its own is made and no process of it stays.
TEST(ServiceClaimInService, ASecondNodeOnARunningNodesDatabaseEndsAndChangesNothing) {
    NetworkNamespace ns;
    NetworkNamespace other_ns;
    TempDir dir;
    const std::string data = dir.file("data");
    const std::string db = dir.file("node.db");
    const uint16_t port = testing::free_tcp_port();
    BackgroundProcess node("ip", ns.wrap(testing::node_binary(), {"serve", "--data-dir", data, "--db", db, "--listen",
                                                                  "127.0.0.1:" + std::to_string(port)}));
    ASSERT_TRUE(testing::wait_for_tcp_port("127.0.0.1", port, 60s, &ns)) << node.output();
    ASSERT_TRUE(execute_sql(db, "UPDATE settings SET value = '' WHERE key = 'bind_addr';"
                                "INSERT INTO backup_runs (job_id, started_by, outcome, message, started_at_unix,"
                                " finished_at_unix) VALUES (7, 'schedule', 'running', '', 1, 0);"));
    const std::string linked_db = dir.file("elsewhere.db");
    ASSERT_EQ(::link(db.c_str(), linked_db.c_str()), 0);
    const auto stored = [&] {
        auto rows = query_sql_rows(db, "SELECT (SELECT json_group_array(outcome) FROM backup_runs) AS runs,"
                                       " (SELECT value FROM settings WHERE key = 'bind_addr') AS bind;");
        return rows ? nlohmann::json(*rows) : nlohmann::json(rows.error());
    };
    const nlohmann::json before = stored();

    const std::string other_data = dir.file("other-data");
    for (const std::string& given_db : {db, linked_db}) {
        SCOPED_TRACE(given_db);
        const ProcessOutcome second = other_ns.run(
            "timeout", {"120", testing::node_binary(), "serve", "--data-dir", other_data, "--db", given_db, "--listen",
                        "127.0.0.1:" + std::to_string(testing::free_tcp_port())});
        EXPECT_EQ(second.exit_code, 1);
        EXPECT_EQ(second.stdout_bytes + second.stderr_bytes,
                  "error: another service uses the database " + given_db + " (process " + std::to_string(node.pid()) +
                      ", data directory " + resolved_path_or_given(data) + ")\n");
    }
    EXPECT_EQ(stored(), before);
    EXPECT_FALSE(std::filesystem::exists(other_data));
    EXPECT_TRUE(node.running());
    EXPECT_TRUE(testing::wait_for_tcp_port("127.0.0.1", port, 60s, &ns));
    // Nothing of the second starts stays to act later (no end watcher of theirs).
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        EXPECT_FALSE(testing::contains(testing::process_command_line(std::stoi(name)), other_data)) << name;
    }
}

// The previous version serving X as it does, with its lock in X alone and no claim of this
// version's: a node from another namespace and data directory on X's database ends with status 1
// and one line naming it, and nothing of X changes, to the byte and the stamp; its own data
// directory is not made.
TEST(ServiceClaimInService, ASecondNodeOnAnEarlierVersionsDatabaseEndsAndChangesNothing) {
    const testing::MachineTurn turn{testing::kEarlierVersionNodesTurn};
    NetworkNamespace other_ns;
    TempDir dir;
    const std::string x = dir.file("x");
    const std::string x_db = x + "/castellavor.db";
    const std::string y = dir.file("y");
    ASSERT_EQ(::mkdir(x.c_str(), 0700), 0);
    ASSERT_TRUE(init_schema(x_db));
    ASSERT_TRUE(execute_sql(x_db, "INSERT INTO settings (key, value) VALUES ('bind_addr', '');"));
    testing::write_text_file(x + "/monitor_state.json", R"({"last_results": {}})");
    const auto earlier = start_earlier_node({x + "/serve.lock", {"serve", "--data-dir", x}});
    const auto files_of_x = [&] {
        std::map<std::string, std::string> files;
        for (const auto& entry : std::filesystem::directory_iterator(x)) {
            const struct stat info = identity_of(entry.path());
            files[entry.path().filename()] =
                testing::read_text_file(entry.path()) + "|" + std::to_string(info.st_mtim.tv_sec) + "." +
                std::to_string(info.st_mtim.tv_nsec) + "|" + std::to_string(info.st_ctim.tv_sec) + "." +
                std::to_string(info.st_ctim.tv_nsec) + "|" + std::to_string(info.st_mode);
        }
        const struct stat directory = identity_of(x);
        files["."] = std::to_string(directory.st_mtim.tv_nsec) + "|" + std::to_string(directory.st_ctim.tv_nsec);
        return files;
    };
    const auto before = files_of_x();

    const ProcessOutcome second =
        other_ns.run("timeout", {"120", testing::node_binary(), "serve", "--data-dir", y, "--db", x_db, "--listen",
                                 "127.0.0.1:" + std::to_string(testing::free_tcp_port())});
    EXPECT_EQ(second.exit_code, 1);
    EXPECT_EQ(second.stdout_bytes + second.stderr_bytes,
              "error: another service uses the database " + x_db + " (process " + std::to_string(earlier->pid()) +
                  ", data directory " + resolved_path_or_given(x) + ")\n");
    EXPECT_EQ(files_of_x(), before);
    EXPECT_FALSE(std::filesystem::exists(y));
}

// Starts at the same moment on one database, each from a namespace and data directory of its own:
// one serves, every other ends with status 1 naming it.
TEST(ServiceClaimInService, OfStartsAtOnceOnOneDatabaseOneServes) {
    TempDir dir;
    const std::string db = dir.file("node.db");
    ASSERT_TRUE(init_schema(db));
    constexpr std::size_t kStarts = 4;
    std::vector<std::unique_ptr<NetworkNamespace>> namespaces;
    std::vector<std::unique_ptr<BackgroundProcess>> starts;
    for (std::size_t i = 0; i < kStarts; ++i) namespaces.push_back(std::make_unique<NetworkNamespace>());
    for (std::size_t i = 0; i < kStarts; ++i)
        starts.push_back(std::make_unique<BackgroundProcess>(
            "ip", namespaces[i]->wrap(testing::node_binary(),
                                      {"serve", "--data-dir", dir.file("data-" + std::to_string(i)), "--db", db,
                                       "--listen", "127.0.0.1:" + std::to_string(testing::free_tcp_port())})));
    const auto still_running = [&] {
        std::vector<std::size_t> running;
        for (std::size_t i = 0; i < kStarts; ++i)
            if (starts[i]->running()) running.push_back(i);
        return running;
    };
    ASSERT_TRUE(testing::wait_until([&] { return still_running().size() <= 1; }, 120s));
    const std::vector<std::size_t> serving = still_running();
    ASSERT_EQ(serving.size(), 1u);
    const std::string refused =
        "error: another service uses the database " + db + " (process " + std::to_string(starts[serving[0]]->pid());
    for (std::size_t i = 0; i < kStarts; ++i) {
        if (i != serving[0]) {
            EXPECT_TRUE(starts[i]->output().starts_with(refused)) << starts[i]->output();
        }
    }
}

}  // namespace
}  // namespace castellavor
