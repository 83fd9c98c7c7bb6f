// The node's claim on its network namespace, data directory and database: one only root can
// hold, that nothing an ordinary account does first can take, and that keeps a second node off a
// running node's database whatever directory and namespace it comes from.
#include "app/earlier_version_nodes.hpp"
#include "app/run_dir_claims.hpp"
#include "app/service_claim.hpp"
#include "storage/schema.hpp"
#include "storage/sql_runner.hpp"
#include "support/namespace_thread.hpp"
#include "support/node_instance.hpp"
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

// Its paths are its own: in a mount view of its own when `binds` are given, each source bound
// over its target for it alone.
struct EarlierNode {
    std::string lock;
    std::vector<std::string> node_args;
    std::string record = "self";
    std::string cwd = "-";
    std::string also_open = "-";
    bool ordinary_account = false;
    std::vector<std::pair<std::string, std::string>> binds = {};
};

std::unique_ptr<BackgroundProcess> start_earlier_node(const EarlierNode& node) {
    std::vector<std::string> command = {testing::kSystemPython, "-c", kEarlierNodeScript, node.lock,
                                        node.record,            node.cwd, node.also_open};
    command.insert(command.end(), node.node_args.begin(), node.node_args.end());
    if (node.ordinary_account)
        command.insert(command.begin(), {"setpriv", "--reuid=" + std::to_string(kOrdinaryAccount),
                                         "--regid=" + std::to_string(kOrdinaryAccount), "--clear-groups"});
    if (!node.binds.empty()) command = testing::in_mount_view(node.binds, command);
    auto process = std::make_unique<BackgroundProcess>(command.front(),
                                                       std::vector<std::string>(command.begin() + 1, command.end()));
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
// its database finds it by that lock and is refused naming it before it makes anything. It is
// judged as it sees the world, in its own mount view where it has one: its data directory is
// the database's own, or it holds the database open, or its command line gives the database (its
// --db, from its working directory when relative, else what an earlier version served without one
// by the units it read), each path resolved in its root and compared by identity. A holder that is
// no such node decides nothing: another account's process, a node of this version (which holds
// its claims in the run directory), an end watcher, a node on another database, or one whose path
// names another file in its view than in this one's.
TEST_F(ServiceClaimTest, AnEarlierVersionsNodeOnTheDatabaseIsFoundByItsLock) {
    const std::string x = dir.file("x");
    const std::string x_db = x + "/castellavor.db";
    const std::string d = dir.file("d");
    // Seen as x in a view that binds x there (empty in this one), and another database at x's path.
    const std::string m = dir.file("m");
    const std::string y = dir.file("y");
    const std::string strangers = open_parent + "/stranger";
    // The units earlier versions read: a directory this view has empty, and one naming x for a
    // node's view alone, so no other process on the machine reads it.
    const std::string units = dir.file("units");
    const std::string units_naming_x = dir.file("units-x");
    for (const std::string& made : {x, d, m, y, units, units_naming_x}) ASSERT_EQ(::mkdir(made.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(strangers.c_str(), 0700), 0);
    ASSERT_EQ(::chown(strangers.c_str(), kOrdinaryAccount, kOrdinaryAccount), 0);
    testing::write_text_file(x_db, "");
    testing::write_text_file(y + "/castellavor.db", "");
    std::ostringstream log;
    ASSERT_TRUE(open_run_dir(run_dir, log));
    const std::string elsewhere_db = dir.file("elsewhere.db");
    // A unit whose data directory is x: without --db, an earlier version served x's castellavor.db.
    testing::write_text_file(units_naming_x + "/node.service",
                             "[Service]\nExecStart=/opt/vantorel/bin/vantorel serve --data-dir " + x + "\n");
    const std::vector<std::string> unit_files{units + "/node.service"};
    const std::pair<std::string, std::string> sees_unit{units_naming_x, units};
    const std::pair<std::string, std::string> sees_x_at_m{x, m};

    struct Case {
        const char* name;
        EarlierNode node;
        std::string refused_for;  // the holder's data directory; empty: the start claims its place
    };
    const Case cases[] = {
        {"its lock beside the database", {x + "/serve.lock", {"serve", "--data-dir", x}}, x},
        {"its --db", {d + "/serve.lock", {"serve", "--data-dir", d, "--db", x_db}}, d},
        {"its relative --db", {d + "/serve.lock", {"serve", "--data-dir", d, "--db", "x/castellavor.db"}, "self", dir.path()},
         d},
        {"the earlier default database of the units it reads",
         {d + "/serve.lock", {"serve", "--data-dir", d}, "self", "-", "-", false, {sees_unit}}, d},
        {"the database held open", {d + "/serve.lock", {"serve", "--data-dir", d, "--db", elsewhere_db}, "self", "-", x_db}, d},
        {"its data directory, another path in its view", {m + "/serve.lock", {"serve", "--data-dir", m}, "self", "-", "-", false, {sees_x_at_m}},
         m},
        {"its --db, another path in its view",
         {d + "/serve.lock", {"serve", "--data-dir", d, "--db", m + "/castellavor.db"}, "self", "-", "-", false, {sees_x_at_m}},
         d},
        {"its relative --db in its view's working directory",
         {d + "/serve.lock", {"serve", "--data-dir", d, "--db", "castellavor.db"}, "self", m, "-", false, {sees_x_at_m}}, d},
        {"the database's path naming another file in its view",
         {d + "/serve.lock", {"serve", "--data-dir", d, "--db", x_db}, "self", "-", "-", false, {{y, x}}}, ""},
        {"units this view has and it does not", {d + "/serve.lock", {"serve", "--data-dir", d}}, ""},
        {"another database", {d + "/serve.lock", {"serve", "--data-dir", d, "--db", elsewhere_db}, "self", "-", "-", false, {sees_unit}},
         ""},
        {"an end watcher", {x + "/serve.lock", {"serve", "--data-dir", x}, "999999999"}, ""},
        {"a node of this version", {x + "/serve.lock", {"serve", "--data-dir", x}, "self", "-", run_dir + "/held.lock"}, ""},
        {"another account", {strangers + "/serve.lock", {"serve", "--db", x_db}, "self", "-", "-", true}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string data = dir.file("new-data");
        std::optional<Result<ServiceClaim>> claimed;
        {
            const auto earlier = start_earlier_node(c.node);
            // This start sees a unit naming x where the nodes without a view of their own see none.
            testing::run_with_bound(ns, units_naming_x, units, [&] {
                claimed.emplace(claim_service_place({run_dir, data, x_db, unit_files}, log, 0ms));
            });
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
        for (const std::string& lock : {x + "/serve.lock", d + "/serve.lock", m + "/serve.lock", strangers + "/serve.lock"})
            std::filesystem::remove(lock);
    }
}

// A node of an earlier version read its units when it started: one written later (this node's
// own, naming the database) is not what it serves by, while a node started after it is judged by it.
TEST_F(ServiceClaimTest, AnEarlierVersionsNodeIsJudgedByTheUnitsItStartedWith) {
    const std::string x = dir.file("x"), d = dir.file("d"), units = dir.file("units"), later = dir.file("later");
    for (const std::string& made : {x, d, units, later}) ASSERT_EQ(::mkdir(made.c_str(), 0700), 0);
    const std::string x_db = x + "/castellavor.db";
    testing::write_text_file(x_db, "");
    std::ostringstream log;
    const ServicePlace place{run_dir, dir.file("new-data"), x_db, {units + "/node.service"}};
    const EarlierNode node{d + "/serve.lock", {"serve", "--data-dir", d}, "self", "-", "-", false, {{later, units}}};

    const auto before_the_unit = start_earlier_node(node);
    const auto written_after = std::chrono::system_clock::now() + kUnitReadMargin;
    ASSERT_TRUE(testing::wait_until([&] { return std::chrono::system_clock::now() > written_after; }, 60s));
    testing::write_text_file(later + "/node.service", "ExecStart=/opt/vantorel/bin/vantorel serve --data-dir " + x + "\n");
    {
        auto claimed = claim_in(ns, place, log, 0ms);
        EXPECT_TRUE(claimed) << claimed.error();
    }
    before_the_unit->stop();
    std::filesystem::remove(d + "/serve.lock");

    const auto after_the_unit = start_earlier_node(node);
    EXPECT_EQ(error_of(claim_in(ns, place, log, 0ms)), "another service uses the database " + x_db + " (process " +
                                                          std::to_string(after_the_unit->pid()) + ", data directory " +
                                                          resolved_path_or_given(d) + ")");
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
// version's, from this node's mount view or from one of its own where X is seen at another path:
// a node from another namespace and data directory on X's database ends with status 1 and one
// line naming it, and nothing of X changes, to the byte and the stamp; its own data directory is
// not made.
TEST(ServiceClaimInService, ASecondNodeOnAnEarlierVersionsDatabaseEndsAndChangesNothing) {
    NetworkNamespace other_ns;
    TempDir dir;
    const std::string x = dir.file("x");
    const std::string x_db = x + "/castellavor.db";
    const std::string y = dir.file("y");
    const std::string m = dir.file("m");  // empty here; X in the earlier node's own view
    ASSERT_EQ(::mkdir(x.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(m.c_str(), 0700), 0);
    ASSERT_TRUE(init_schema(x_db));
    ASSERT_TRUE(execute_sql(x_db, "INSERT INTO settings (key, value) VALUES ('bind_addr', '');"));
    testing::write_text_file(x + "/monitor_state.json", R"({"last_results": {}})");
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
    struct Case {
        const char* name;
        EarlierNode node;
        std::string its_data_dir;
    };
    const Case cases[] = {
        {"this view", {x + "/serve.lock", {"serve", "--data-dir", x}}, x},
        {"a view of its own", {m + "/serve.lock", {"serve", "--data-dir", m}, "self", "-", "-", false, {{x, m}}}, m},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto earlier = start_earlier_node(c.node);
        const auto before = files_of_x();
        const ProcessOutcome second =
            other_ns.run("timeout", {"120", testing::node_binary(), "serve", "--data-dir", y, "--db", x_db, "--listen",
                                     "127.0.0.1:" + std::to_string(testing::free_tcp_port())});
        EXPECT_EQ(second.exit_code, 1);
        EXPECT_EQ(second.stdout_bytes + second.stderr_bytes,
                  "error: another service uses the database " + x_db + " (process " + std::to_string(earlier->pid()) +
                      ", data directory " + resolved_path_or_given(c.its_data_dir) + ")\n");
        EXPECT_EQ(files_of_x(), before);
        EXPECT_FALSE(std::filesystem::exists(y));
    }
}

// An earlier version's node serving its own database without --db where no unit names it (its
// own environment), and this node started through a unit of its own, seen in its mount view
// alone, that names this node's data directory: that unit is not the one the earlier node read,
// so the earlier node is not on this node's database, and this node starts beside it.
TEST(ServiceClaimInService, AnEarlierVersionsNodeIsJudgedByItsOwnUnitsNotThisNodes) {
    NetworkNamespace ns;
    TempDir dir;
    testing::NodeInstance node(&ns);
    node.init();
    const std::string earlier_data = dir.file("a");
    const std::string units = dir.file("units");
    for (const std::string& made : {earlier_data, units}) ASSERT_EQ(::mkdir(made.c_str(), 0700), 0);
    const auto earlier = start_earlier_node({earlier_data + "/serve.lock", {"serve", "--data-dir", earlier_data}});
    testing::write_text_file(units + "/castellavor-node.service",
                             "[Service]\nExecStart=/opt/vantorel/bin/vantorel serve --data-dir " + node.data_dir() + "\n");
    node.start_serving({}, testing::in_mount_view({{units, "/etc/systemd/system"}}, {}));
    EXPECT_EQ(node.fetch("/").status, 200) << node.service_output();
    EXPECT_TRUE(earlier->running());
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
