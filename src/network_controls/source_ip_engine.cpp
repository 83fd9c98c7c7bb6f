/*
 * Checks stored source-address rules, hands them to a separate engine program and writes each
 * outcome back to the rule's row. Rows are listed and checked, the passing ones become a JSON
 * request on the engine's standard input, and its reply, or a list built locally before the run,
 * becomes row statuses. The key file has to exist before a run, because its content goes to the
 * engine as a token. A run stopped at its time limit is recognised by the opening words of its
 * error text, and that decides whether a start-up tries again in the background.
 */
#include "network_controls/source_ip_engine.hpp"

#include "network_controls/network_control_lock.hpp"
#include "util/files.hpp"
#include "util/json_text.hpp"
#include "util/net.hpp"
#include "util/random.hpp"
#include "util/text.hpp"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <thread>

namespace castellavor {
namespace {

Status key_write_failure(int error_number) {
    return fail("failed to write source ip engine key: " + os_error_text(error_number));
}

const std::string kEngineName = "vantorel-bpf";
// run_source_ip_engine writes this text and source_ip_engine_timed_out looks for it. If the two
// differed, a time-out would pass for an ordinary failure and the retries would end.
constexpr std::string_view kStoppedPrefix = "source ip engine was stopped after ";
// The longest a retried run is given.
constexpr std::chrono::minutes kLongestRetryLimit{10};

bool path_exists(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

bool is_ip_literal(const std::string& text) { return ip_literal_family(text).has_value(); }

}  // namespace

// Works on trimmed copies and stops at the first fault. The enabled flag and the family are not
// looked at, so a caller that wants to spare such rows sorts them out first, as local_outcomes
// does.
Result<std::string> check_source_ip_rule(const SourceIpRule& rule) {
    const std::string destination(trim(rule.destination_ip));
    const std::string source(trim(rule.source_ip));
    const std::string translate(trim(rule.translate_ip));
    const std::string named = "source ip rule '" + rule.label + "' ";
    if (destination.empty()) return fail(named + "needs a destination ip");
    if (source.empty()) return fail(named + "needs a source ip");
    if (!is_ip_literal(destination)) return fail(named + "has an invalid destination ip");
    if (!is_ip_literal(source)) return fail(named + "has an invalid source ip");
    if (!translate.empty() && !is_ip_literal(translate)) return fail(named + "has an invalid translate ip");
    // The peer answers the source: one no host sends from or is answered at (unspecified,
    // loopback, broadcast, multicast, 0.0.0.0/8, each a martian to the kernel) carries nothing.
    const auto names_no_host = [](const std::string& address) {
        return no_host_address_kind(address) != NoHostAddress::none;
    };
    if (names_no_host(source)) return fail(named + "has a source ip no peer can answer: " + source);
    if (names_no_host(destination)) return fail(named + "has a destination ip that names no peer: " + destination);
    if (!translate.empty() && names_no_host(translate))
        return fail(named + "has a translate ip that names no peer: " + translate);
    // The engine ties the rule to the interface of that name: one no interface can have would
    // leave it stored as active while it never applies.
    const std::string interface(trim(rule.interface_name));
    if (!interface.empty() && !is_interface_name(interface)) return fail(named + "has an invalid interface name");
    std::string message = "applied source " + source + " for " + destination;
    if (!translate.empty()) message += " (translate to " + translate + ")";
    if (!interface.empty()) message += " [iface " + interface + "]";
    return message;
}

namespace {

// Gives one outcome per rule, in order. Disabled rules and other families are sorted out before
// the check, so their faults cannot stop the batch; the first enabled IPv4 rule that fails it
// fails the whole list.
Result<std::vector<SourceIpRuleOutcome>> local_outcomes(const std::vector<SourceIpRule>& rules) {
    std::vector<SourceIpRuleOutcome> outcomes;
    for (const SourceIpRule& rule : rules) {
        if (!rule.enabled) {
            outcomes.push_back({rule.id, false, "disabled"});
        } else if (to_lower_ascii(trim(rule.family)) != "ipv4") {
            outcomes.push_back({rule.id, false, "only ipv4 is supported"});
        } else {
            auto message = check_source_ip_rule(rule);
            if (!message) return fail(message.error());
            outcomes.push_back({rule.id, true, *message});
        }
    }
    return outcomes;
}

// A field that is absent or of the wrong type keeps its default, so {"id":7,"ok":"yes"} gives id
// 7, inactive, with the message "unknown". An element that is no object keeps all three defaults.
SourceIpRuleOutcome outcome_of_element(const nlohmann::json& element) {
    SourceIpRuleOutcome outcome{0, false, "unknown"};
    if (!element.is_object()) return outcome;
    if (const auto id = element.find("id"); id != element.end()) {
        // The library also reports an unsigned number as an integer, so this test comes first. The
        // range test keeps large values from wrapping to a negative id: 9223372036854775808 leaves
        // the id at 0.
        if (id->is_number_unsigned()) {
            const auto value = id->get<std::uint64_t>();
            if (value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                outcome.id = static_cast<std::int64_t>(value);
        } else if (id->is_number_integer()) {
            outcome.id = id->get<std::int64_t>();
        }
    }
    if (const auto ok = element.find("ok"); ok != element.end() && ok->is_boolean()) outcome.active = ok->get<bool>();
    if (const auto message = element.find("message"); message != element.end() && message->is_string())
        outcome.message = message->get<std::string>();
    return outcome;
}

}  // namespace

Status ensure_source_ip_engine_key(const std::string& data_dir) {
    const std::string path = join_path(data_dir, ".engine.key");
    struct stat existing {};
    // lstat does not follow links, so even a dangling link counts as something at the path. Any
    // lstat error falls through to the open below, which reports its own error if the directory
    // cannot be used.
    if (::lstat(path.c_str(), &existing) == 0) return ok();

    auto key = random_hex_token(24);
    if (!key) return fail(key.error());
    const std::string contents = *key + "\n";

    // O_EXCL: never follow or replace anything that appeared at the path meanwhile.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return errno == EEXIST ? ok() : key_write_failure(errno);
    // A half-written key would be kept for ever, so a failed write removes the file again.
    auto abandon = [&](int error_number) {
        ::close(fd);
        ::unlink(path.c_str());
        return key_write_failure(error_number);
    };
    if (int error_number = write_whole_and_sync(fd, contents, 0600)) return abandon(error_number);
    // A failing close can be the first sign of a lost write, so it counts as a failed write. The
    // number is saved before unlink can change errno, and abandon is not used because it would
    // close the descriptor again.
    if (::close(fd) != 0) {
        const int error_number = errno;
        ::unlink(path.c_str());
        return key_write_failure(error_number);
    }
    return ok();
}

SourceIpEngineSetup source_ip_engine_setup(const std::string& data_dir) {
    SourceIpEngineSetup setup;
    // An unknown program path leaves program_dir unset, and find_source_ip_engine then skips the
    // candidate beside the program instead of probing a path relative to the working directory.
    const std::string program = locate_running_program().value_or("");
    if (!program.empty()) setup.program_dir = std::filesystem::path(program).parent_path().string();
    setup.installed_engine = "/opt/vantorel/bin/" + kEngineName;
    if (const char* helper = std::getenv("VANTOREL_BPF_HELPER")) setup.helper_override = helper;
    setup.key_file = join_path(data_dir, ".engine.key");
    if (const char* text = std::getenv("CASTELLAVOR_SOURCE_IP_ENGINE_TIME_LIMIT_MS")) {
        std::uint64_t milliseconds = 0;
        // A value outside 1 to 600000 is ignored without an error: "0" and "600001" keep the
        // default, "600000" is accepted. The bound equals kLongestRetryLimit, the ceiling of the
        // retries.
        if (parse_unsigned_decimal(std::string_view(text), milliseconds) && milliseconds > 0 && milliseconds <= 600000)
            setup.time_limit = std::chrono::milliseconds(milliseconds);
    }
    return setup;
}

// The override counts only when neither fixed place holds the engine. It is not tested for
// existence, so a wrong value shows up when the engine is run and not here.
Result<std::string> find_source_ip_engine(const SourceIpEngineSetup& setup) {
    if (setup.program_dir) {
        const std::string beside = join_path(*setup.program_dir, kEngineName);
        if (path_exists(beside)) return beside;
    }
    if (path_exists(setup.installed_engine)) return setup.installed_engine;
    if (setup.helper_override && !is_blank(*setup.helper_override)) return *setup.helper_override;
    return fail("source ip engine is not installed (missing vantorel-bpf)");
}

std::string build_source_ip_engine_request(const std::vector<SourceIpRule>& rules) {
    nlohmann::json list = nlohmann::json::array();
    for (const SourceIpRule& rule : rules) {
        list.push_back(nlohmann::json{{"destination_ip", rule.destination_ip},
                                      {"enabled", rule.enabled},
                                      {"family", rule.family},
                                      {"id", rule.id},
                                      {"interface", rule.interface_name},
                                      {"label", rule.label},
                                      {"match_port", rule.match_port},
                                      {"protocol", rule.protocol},
                                      {"source_ip", rule.source_ip},
                                      {"translate_ip", rule.translate_ip}});
    }
    return json_compact(nlohmann::json{{"rules", std::move(list)}, {"version", 1}});
}

Result<std::optional<std::vector<SourceIpRuleOutcome>>> parse_source_ip_engine_reply(const std::string& output) {
    const nlohmann::json reply = nlohmann::json::parse(trim(output), nullptr, false);
    if (reply.is_discarded()) return fail("source ip engine returned invalid response");
    // Valid JSON that is not a filled array, such as {} or [], is no error: the empty optional
    // tells run_source_ip_engine to fall back on its local outcomes.
    if (!reply.is_array() || reply.empty()) return std::optional<std::vector<SourceIpRuleOutcome>>();
    std::vector<SourceIpRuleOutcome> outcomes;
    for (const nlohmann::json& element : reply) outcomes.push_back(outcome_of_element(element));
    return std::optional(std::move(outcomes));
}

Result<std::vector<SourceIpRuleOutcome>> run_source_ip_engine(const std::vector<SourceIpRule>& rules,
                                                              const SourceIpEngineSetup& setup,
                                                              const ProcessRunner& runner) {
    auto engine = find_source_ip_engine(setup);
    if (!engine) return fail(engine.error());
    // Built before the run for two uses: a bad rule ends the call before the engine starts, and
    // the list is the answer when the engine reports nothing per rule.
    auto outcomes = local_outcomes(rules);
    if (!outcomes) return fail(outcomes.error());
    const std::string request = build_source_ip_engine_request(rules);
    // The key start-up made in the service's own data directory, so any data directory works.
    auto key = read_file(setup.key_file);
    if (!key) return fail("source ip engine key is missing");

    // No lock here: the engine may be slow, and nothing it does touches the firewall chains that
    // the monitor cycle reads.
    ProcessRequest call{*engine,
                        {"apply"},
                        request,
                        {{"VANTOREL_INTERNAL_CALL", "1"},
                         {"VANTOREL_ENGINE_TOKEN", std::string(trim(*key))},
                         {"VANTOREL_ENGINE_KEY_FILE", setup.key_file}}};
    call.time_limit = setup.time_limit;
    auto run = runner(call);
    if (!run) return fail(run.error());
    // Tested before the exit status, so that a stopped run gets the text the retries look for.
    // With the default limit it reads "source ip engine was stopped after 30000 ms without an
    // answer".
    if (run->timed_out)
        return fail(std::string(kStoppedPrefix) + std::to_string(setup.time_limit.count()) + " ms without an answer");
    if (!run->succeeded()) return fail(*engine + ": " + run->stderr_trimmed());
    auto reply = parse_source_ip_engine_reply(run->stdout_text());
    if (!reply) return fail(reply.error());
    if (*reply) return std::move(**reply);
    return outcomes;
}

Result<ControlApplyReport> apply_source_ip_rules(const std::string& database_path, const SourceIpEngineSetup& setup,
                                                 const ProcessRunner& runner) {
    // Two runs would store their outcomes crosswise; only this table's forms wait for it.
    const auto table = lock_control_table(ControlTable::source_ip_rules);
    auto rules = list_source_ip_rules(database_path);
    if (!rules) return fail(rules.error());
    ControlApplyReport report;
    std::vector<SourceIpRule> valid;
    for (const SourceIpRule& rule : *rules) {
        // A faulty row is set aside here, so it cannot fail the whole batch in local_outcomes.
        // Disabled rows and other families are checked as well.
        if (auto checked = check_source_ip_rule(rule); !checked) report.skip(rule.id, checked.error());
        else valid.push_back(rule);
    }
    std::vector<std::pair<std::int64_t, std::string>> statuses;
    for (const auto& [id, why] : report.skipped) statuses.emplace_back(id, why);
    if (auto outcomes = run_source_ip_engine(valid, setup, runner); !outcomes) {
        report.failures.push_back(outcomes.error());
        // The rules the engine was given are in whatever state the failed run left: their rows
        // say so, never what an earlier run achieved.
        for (const SourceIpRule& rule : valid) statuses.emplace_back(rule.id, outcomes.error());
    } else {
        // A row skipped above already has its error queued; an outcome naming its id must not add
        // a second status that would overwrite it.
        for (const SourceIpRuleOutcome& outcome : *outcomes)
            if (!report.reason_for(outcome.id)) statuses.emplace_back(outcome.id, outcome.active ? "active" : "disabled");
    }
    for (const auto& [id, status] : statuses) (void)update_source_ip_rule_status(database_path, id, status);
    return report;
}

bool source_ip_engine_timed_out(const Result<ControlApplyReport>& applied) {
    return applied && std::ranges::any_of(applied->failures,
                                          [](const std::string& failure) { return failure.starts_with(kStoppedPrefix); });
}

Result<ControlApplyReport> apply_source_ip_rules_at_start_up(const std::string& database_path,
                                                             const SourceIpEngineSetup& setup,
                                                             const ProcessRunner& runner) {
    // The first try runs on the caller's thread, and its report is what the caller gets even when
    // retries follow; their results show only in the stored statuses.
    auto applied = apply_source_ip_rules(database_path, setup, runner);
    if (!source_ip_engine_timed_out(applied)) return applied;
    // A start-up keeps the machine busy, and many rules take the engine long: it is tried again
    // in the background, each time after a pause as long as the last try and with twice its time.
    std::thread([database_path, setup, runner] {
        SourceIpEngineSetup retry = setup;
        // From the default 30 s the pauses are 30, 60, 120, 240 and 480 s, followed by limits of
        // 60, 120, 240, 480 and 600 s. The try with 600 s is the last, and a setup that starts at
        // ten minutes gets no retry.
        while (retry.time_limit < kLongestRetryLimit) {
            std::this_thread::sleep_for(retry.time_limit);
            retry.time_limit = std::min<std::chrono::milliseconds>(retry.time_limit * 2, kLongestRetryLimit);
            if (!source_ip_engine_timed_out(apply_source_ip_rules(database_path, retry, runner))) return;
        }
    }).detach();
    return applied;
}

}  // namespace castellavor
