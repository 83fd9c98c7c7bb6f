/*
 * Settles which account and group the ICMP tunnel forwarders run as. A call looks in a cache
 * first; on a miss it reads the passwd entry, runs useradd when there is none, judges uid and
 * shell, and looks up the group's name. A failure on that path ends in a message on the error
 * output and the shared account, so the caller gets an account either way. Passwd entries come
 * from the given file, while useradd and the group lookup work on the system's own databases.
 */
#include "tunnels/ptunnel_account.hpp"

#include "util/files.hpp"
#include "util/process.hpp"
#include "util/text.hpp"
#include "util/text_split.hpp"

#include <grp.h>
#include <pwd.h>

#include <cstdio>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace castellavor {
namespace {

constexpr std::chrono::seconds kUseraddTimeLimit{30};
constexpr uid_t kDefaultUidMin = 1000;

// What the passwd file says of one account.
struct AccountEntry {
    uid_t uid = 0;
    gid_t gid = 0;
    std::string shell;
};

// Gives nothing both when the file cannot be opened and when no line names the user. The scan also
// ends at a read error, such as a line too long for the buffer. The found strings point into that
// buffer, so the shell is copied out before it goes.
std::optional<AccountEntry> read_entry(const std::string& passwd_path, const std::string& user) {
    struct Closer {
        void operator()(FILE* file) const { std::fclose(file); }
    };
    std::unique_ptr<FILE, Closer> file(std::fopen(passwd_path.c_str(), "re"));
    if (!file) return std::nullopt;
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> buffer(16384);
    while (::fgetpwent_r(file.get(), &entry, buffer.data(), buffer.size(), &found) == 0 && found)
        if (user == found->pw_name) return AccountEntry{found->pw_uid, found->pw_gid, found->pw_shell ? found->pw_shell : ""};
    return std::nullopt;
}

// The account with the name of its group, when the group exists.
std::optional<PtunnelAccount> with_group(const std::string& user, const AccountEntry& entry) {
    group group_entry{};
    group* group_found = nullptr;
    std::vector<char> group_buffer(16384);
    // A zero return with no result means the gid has no group, which is treated like a failed
    // lookup.
    if (::getgrgid_r(entry.gid, &group_entry, group_buffer.data(), group_buffer.size(), &group_found) != 0 ||
        !group_found)
        return std::nullopt;
    return PtunnelAccount{user, group_found->gr_name, entry.uid};
}

// The first uid of ordinary accounts, as login.defs sets it for useradd.
uid_t uid_min(const std::string& login_defs_path) {
    auto text = read_file(login_defs_path);
    if (!text) return kDefaultUidMin;
    for (const std::string_view line : split_lines(*text)) {
        const auto words = split_white_space(line);
        uint64_t value = 0;
        // The first usable line wins: "UID_MIN 500" gives 500, while a commented line, a zero or
        // an unreadable number is passed over.
        if (words.size() >= 2 && words[0] == "UID_MIN" && parse_unsigned_decimal(words[1], value) && value > 0)
            return static_cast<uid_t>(value);
    }
    return kDefaultUidMin;
}

// Nologin matches in whatever directory it lies, false only at the two full paths; anything else
// counts as a login shell.
bool is_login_shell(std::string_view shell) {
    // An empty shell field means /bin/sh.
    return !shell.ends_with("/nologin") && shell != "/bin/false" && shell != "/usr/bin/false";
}

// Why an existing account is not the system account useradd --system makes; nothing when it is.
std::optional<std::string> not_a_system_account(const AccountEntry& entry, uid_t first_login_uid) {
    std::vector<std::string> reasons;
    // With a first login uid of 1000, uid 998 passes while 0 and 1000 are refused.
    if (entry.uid == 0 || entry.uid >= first_login_uid) reasons.push_back("uid " + std::to_string(entry.uid));
    if (is_login_shell(entry.shell))
        reasons.push_back("login shell " + (entry.shell.empty() ? std::string("/bin/sh") : entry.shell));
    if (reasons.empty()) return std::nullopt;
    std::string joined;
    for (const std::string& reason : reasons) joined += (joined.empty() ? "" : ", ") + reason;
    return joined;
}

Status make_account(const std::string& user) {
    // The "--" ends the options, so a name that starts with a dash is still read as a name.
    ProcessRequest request{"useradd",
                           {"--system", "--user-group", "--no-create-home", "--home-dir", "/nonexistent", "--shell",
                            "/usr/sbin/nologin", "--", user},
                           std::nullopt,
                           {}};
    request.time_limit = kUseraddTimeLimit;
    auto outcome = run_process(request);
    if (!outcome) return fail(outcome.error());
    if (outcome->timed_out) return fail("useradd did not finish within 30 s");
    // useradd's own words name it already.
    const std::string said = outcome->combined_output();
    if (!outcome->succeeded()) return fail(said.empty() ? "useradd ended with " + wait_status_text(outcome->wait_status) : said);
    return ok();
}

// The node's own account, made when missing; why not, when it cannot be used.
Result<PtunnelAccount> node_account(const std::string& wanted, const AccountFiles& files) {
    auto entry = read_entry(files.passwd, wanted);
    if (!entry) {
        const Status made = make_account(wanted);
        // Another node may have made it meanwhile, which fails this useradd.
        entry = read_entry(files.passwd, wanted);
        if (!entry)
            return fail("the account " + wanted + " could not be made: " + (made ? "useradd made no such account" : made.error()));
    }
    // An account useradd has just made goes through the same test as one found in place.
    if (auto why = not_a_system_account(*entry, uid_min(files.login_defs)))
        return fail("the account " + wanted + " is no system account the node made (" + *why + ")");
    auto account = with_group(wanted, *entry);
    if (!account) return fail("the account " + wanted + " has no group");
    return *account;
}

PtunnelAccount settle(const std::string& wanted, const AccountFiles& files) {
    const std::string shared(kSharedPtunnelAccount);
    const auto shared_entry = read_entry(files.passwd, shared);
    // When nobody has no entry or its gid no group, the fixed nogroup and 65534 stand in.
    const PtunnelAccount shared_account =
        (shared_entry ? with_group(shared, *shared_entry) : std::nullopt).value_or(PtunnelAccount{shared, "nogroup", 65534});
    if (wanted == shared) return shared_account;
    auto account = node_account(wanted, files);
    if (account) return *account;
    std::cerr << ("ICMP tunnel forwarders run as " + shared + ", which other programs share: " + account.error() + "\n")
              << std::flush;
    return shared_account;
}

}  // namespace

// The lock is held while settling, so callers that come at once run useradd one time and the later
// ones wait for it. A fallback to the shared account is remembered as well: an account put right
// afterwards is picked up by the next process.
PtunnelAccount ptunnel_account(const std::string& wanted, const AccountFiles& files) {
    static std::mutex lock;
    static std::map<std::pair<std::string, std::string>, PtunnelAccount> settled;
    const std::lock_guard held(lock);
    const auto key = std::pair{wanted, files.passwd};
    auto found = settled.find(key);
    if (found == settled.end()) found = settled.emplace(key, settle(wanted, files)).first;
    return found->second;
}

}  // namespace castellavor
