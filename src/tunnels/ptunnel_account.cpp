#include "tunnels/ptunnel_account.hpp"

#include "util/process.hpp"

#include <grp.h>
#include <pwd.h>

#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

namespace castellavor {
namespace {

constexpr std::chrono::seconds kUseraddTimeLimit{30};

// The account and the name of its group, when it exists.
std::optional<PtunnelAccount> look_up(const std::string& user) {
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwnam_r(user.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return std::nullopt;
    group group_entry{};
    group* group_found = nullptr;
    std::vector<char> group_buffer(16384);
    if (::getgrgid_r(entry.pw_gid, &group_entry, group_buffer.data(), group_buffer.size(), &group_found) != 0 ||
        !group_found)
        return std::nullopt;
    return PtunnelAccount{user, group_found->gr_name};
}

Status make_account(const std::string& user) {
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

PtunnelAccount settle(const std::string& wanted) {
    if (auto account = look_up(wanted)) return *account;
    const Status made = make_account(wanted);
    // Another node may have made it meanwhile, which fails this useradd.
    if (auto account = look_up(wanted)) return *account;
    const std::string cause = made ? "useradd made no such account" : made.error();
    const std::string shared(kSharedPtunnelAccount);
    std::cerr << ("ICMP tunnel forwarders run as " + shared + ", which other programs share: the account " + wanted +
                  " could not be made: " + cause + "\n")
              << std::flush;
    return look_up(shared).value_or(PtunnelAccount{shared, "nogroup"});
}

}  // namespace

PtunnelAccount ptunnel_account(const std::string& wanted) {
    static std::mutex lock;
    static std::map<std::string, PtunnelAccount> settled;
    const std::lock_guard held(lock);
    auto found = settled.find(wanted);
    if (found == settled.end()) found = settled.emplace(wanted, settle(wanted)).first;
    return found->second;
}

}  // namespace castellavor
