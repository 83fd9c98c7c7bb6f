#include "network_controls/firewall_hooks.hpp"

#include "network_controls/network_control_lock.hpp"
#include "util/text.hpp"
#include "util/text_split.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>

namespace castellavor {
namespace {

Status hook_chain(const ProcessRunner& runner, const std::string& tool, const ArgList& table_args,
                  const std::string& chain, const std::string& parent) {
    const auto lock = lock_network_controls();
    const auto command = [&](ArgList rest) {
        ArgList args = table_args;
        args.insert(args.end(), rest.begin(), rest.end());
        return args;
    };
    (void)run_program_through(runner, tool, command({"-N", chain}));  // fails when the chain exists
    if (run_program_through(runner, tool, command({"-C", parent, "-j", chain}))) return ok();
    return run_program_through(runner, tool, command({"-I", parent, "1", "-j", chain}));
}

// The words of a rule as "-S" prints it: split at ASCII blanks only, as the tool writes them, so
// a word holding a blank of another script (an interface name an earlier version let in) stays
// one word. A quoted comment loses its quotes; other words, an interface name included, are
// printed as they are, quotes and all.
ArgList rule_words(std::string_view line) {
    ArgList words;
    while (!line.empty()) {
        const std::size_t end = std::min(line.find_first_of(" \t"), line.size());
        std::string_view word = line.substr(0, end);
        line.remove_prefix(std::min(end + 1, line.size()));
        if (word.empty()) continue;
        const bool comment = !words.empty() && words.back() == "--comment";
        if (comment && word.size() >= 2 && word.front() == '"' && word.back() == '"') word = word.substr(1, word.size() - 2);
        words.emplace_back(word);
    }
    return words;
}

bool carries_tag(const ArgList& words, const std::string& tag) {
    for (std::size_t i = 0; i + 1 < words.size(); ++i)
        if (words[i] == "--comment" && words[i + 1] == tag) return true;
    return false;
}

// A restore script splits its lines at blanks and reads quotes, backslashes and "#" itself; such
// a word goes in double quotes, where a backslash keeps a quote or a backslash as it is. Only
// the line ends and NUL, which end a line before the tool reads it, cannot go in at all.
bool plain_restore_word(std::string_view word) {
    return !word.empty() && std::ranges::none_of(word, [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte <= ' ' || byte == 0x7f || c == '"' || c == '\'' || c == '\\' || c == '#';
    });
}

Result<std::string> restore_word(std::string_view word) {
    if (plain_restore_word(word)) return std::string(word);
    if (word.find_first_of(std::string_view("\n\r\0", 3)) != std::string_view::npos)
        return fail("a rule word cannot go into a restore script: \"" + std::string(word) + "\"");
    std::string quoted = "\"";
    for (char c : word) {
        if (c == '"' || c == '\\') quoted += '\\';
        quoted += c;
    }
    return quoted + "\"";
}

// A restore script and, for each of its lines, the row whose rule it holds (0 for none).
struct RestoreScript {
    std::string text;
    std::vector<std::int64_t> line_rows;

    void add_line(const std::string& line, std::int64_t row = 0) {
        text += line + "\n";
        line_rows.push_back(row);
    }
    // The row of a line the tool names (counted from 1), or 0.
    std::int64_t row_at(std::size_t line) const {
        return line >= 1 && line <= line_rows.size() ? line_rows[line - 1] : 0;
    }
};

// The chain a refill's chain is written as: itself in the real refill, a scratch chain in a trial.
using ChainNaming = std::function<std::string(std::size_t table, std::size_t chain)>;

// The script of a refill without the rows of `left_out`. Rows whose words cannot be written are
// added to `left_out` with the reason; a rule of no row that cannot be written is the error.
Result<RestoreScript> restore_script(const std::vector<ChainRefill>& tables, RefusedRows& left_out,
                                     const ChainNaming& naming, bool rows_only = false) {
    RestoreScript script;
    for (std::size_t t = 0; t < tables.size(); ++t) {
        const ChainRefill& refill = tables[t];
        script.add_line("*" + refill.table);
        for (std::size_t c = 0; c < refill.chains.size(); ++c) script.add_line(":" + naming(t, c) + " - [0:0]");
        for (const RefillRule& rule : refill.rules) {
            if (left_out.contains(rule.row) || (rows_only && rule.row == 0)) continue;
            std::string line;
            for (std::size_t w = 0; w < rule.args.size(); ++w) {
                std::string word = rule.args[w];
                // "-A <chain>": the chain as this script names it.
                if (w == 1 && rule.args[0] == "-A")
                    if (const auto at = std::ranges::find(refill.chains, word); at != refill.chains.end())
                        word = naming(t, static_cast<std::size_t>(at - refill.chains.begin()));
                auto written = restore_word(word);
                if (!written) {
                    if (rule.row == 0) return fail(written.error());
                    left_out.emplace(rule.row, written.error());
                    return restore_script(tables, left_out, naming, rows_only);
                }
                line += (line.empty() ? "" : " ") + *written;
            }
            script.add_line(line, rule.row);
        }
        script.add_line("COMMIT");
    }
    return script;
}

// The script line a restore's error names: "Error occurred at line: N" (a rule it could not
// read), "line N: ..." (one the kernel refused, nf_tables) or "line N failed" (a table the kernel
// refused, legacy: the line of its COMMIT).
std::optional<std::size_t> refused_line(std::string_view error) {
    for (std::size_t at = error.find("line"); at != std::string_view::npos; at = error.find("line", at + 1)) {
        std::string_view rest = error.substr(at + 4);
        if (rest.starts_with(':')) rest.remove_prefix(1);
        rest = trim_start(rest);
        std::size_t digits = 0;
        while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
        std::size_t line = 0;
        if (digits == 0 || !parse_unsigned_decimal(rest.substr(0, digits), line)) continue;
        const std::string_view after = rest.substr(digits);
        if (after.empty() || after.starts_with(':') || after.starts_with(" failed") || after.starts_with('\n'))
            return line;
    }
    return std::nullopt;
}

// The tool's own words about a refused rule, without its version banner, line numbers and usage
// hint: "iptables refused the rule: interface name `x' must be shorter than IFNAMSIZ (15)".
std::string refusal_reason(const std::string& tool, std::string_view error) {
    const std::string restore = tool + "-restore";
    std::string words;
    for (std::string_view line : split_lines(error)) {
        line = trim(line);
        while (line.starts_with(restore + ": ")) line = trim(line.substr(restore.size() + 2));
        if (line.starts_with("Error occurred at line") || line.starts_with("Try `")) continue;
        // "iptables-restore v1.8.9 (nf_tables): <words>"
        if (const std::size_t banner = line.find("):"); banner != std::string_view::npos && line.starts_with(restore))
            line = trim(line.substr(banner + 2));
        // "line 4: <words>"; a bare "line 6 failed" says nothing more.
        if (line.starts_with("line ")) {
            const std::size_t colon = line.find(": ");
            line = colon == std::string_view::npos ? std::string_view() : trim(line.substr(colon + 2));
        }
        if (!line.empty()) words += (words.empty() ? "" : "; ") + std::string(line);
    }
    return tool + " refused the rule" + (words.empty() ? "" : ": " + words);
}

// A restore that takes longer is stopped: thousands of rules go in within seconds.
constexpr std::chrono::minutes kRestoreTimeLimit{2};

// How many rows one refill finds and leaves out before it takes the refusals for the table's own
// (a tool or kernel that refuses the rules of every row): finding each costs restores, and no
// save may wait long behind them.
constexpr std::size_t kMostRefusedRows = 16;

// Nothing when the tool took the script; its refusal ("<tool>-restore: <its standard error>")
// when it ran to its end without taking it. The error: a restore that could not start or was
// stopped at its time limit, which says nothing of the rules.
Result<std::optional<std::string>> run_restore(const ProcessRunner& runner, const std::string& tool,
                                               std::string script) {
    const std::string restore = tool + "-restore";
    ProcessRequest request{restore, {"--noflush"}, std::move(script), {}};
    request.time_limit = kRestoreTimeLimit;
    auto run = runner(request);
    if (!run) return fail(run.error());
    if (run->timed_out)
        return fail(restore + " was stopped after " + std::to_string(kRestoreTimeLimit.count()) + " minutes");
    if (!run->succeeded()) return std::optional<std::string>(restore + ": " + run->stderr_trimmed());
    return std::optional<std::string>();
}

constexpr std::string_view kTrialChainPrefix = "CASTELLAVOR_TRIAL_";

// Finds the rows the tool refuses when the error named no row's line (a legacy tool names the
// COMMIT line of a table the kernel refused): the rows go, half by half, into scratch chains of
// the same tables that nothing jumps to, so a trial changes no traffic; a half that goes in whole
// holds no refused row. The scratch chains are removed again at the end.
class RefusedRowSearch {
public:
    RefusedRowSearch(const std::string& tool, const std::vector<ChainRefill>& tables, const ProcessRunner& runner)
        : tool_(tool), tables_(tables), runner_(runner) {
        for (const ChainRefill& refill : tables_) chain_counts_.push_back(refill.chains.size());
    }
    ~RefusedRowSearch() {
        if (!tried_) return;
        std::string script;
        std::size_t n = 0;
        for (std::size_t t = 0; t < tables_.size(); ++t) {
            script += "*" + tables_[t].table + "\n";
            for (std::size_t c = 0; c < chain_counts_[t]; ++c, ++n) {
                const std::string chain = std::string(kTrialChainPrefix) + std::to_string(n);
                script += ":" + chain + " - [0:0]\n-X " + chain + "\n";
            }
            script += "COMMIT\n";
        }
        (void)run_restore(runner_, tool_, std::move(script));
    }

    // The refused rows among `rows`, up to one more than kMostRefusedRows.
    Result<RefusedRows> find(const std::vector<std::int64_t>& rows) {
        RefusedRows refused;
        if (rows.empty()) return refused;
        auto tried = trial(rows);
        if (!tried) return fail(tried.error());
        if (!*tried) return refused;
        if (rows.size() == 1) {
            refused.emplace(rows.front(), refusal_reason(tool_, **tried));
            return refused;
        }
        const auto middle = rows.begin() + static_cast<std::ptrdiff_t>(rows.size() / 2);
        for (const std::vector<std::int64_t>& half : {std::vector(rows.begin(), middle), std::vector(middle, rows.end())}) {
            if (refused.size() > kMostRefusedRows) break;
            auto found = find(half);
            if (!found) return fail(found.error());
            refused.merge(*found);
        }
        return refused;
    }

private:
    Result<std::optional<std::string>> trial(const std::vector<std::int64_t>& rows) {
        RefusedRows others;
        for (const ChainRefill& refill : tables_)
            for (const RefillRule& rule : refill.rules)
                if (rule.row != 0 && std::ranges::find(rows, rule.row) == rows.end()) others.emplace(rule.row, "");
        const ChainNaming scratch = [this](std::size_t table, std::size_t chain) {
            std::size_t n = chain;
            for (std::size_t t = 0; t < table; ++t) n += chain_counts_[t];
            return std::string(kTrialChainPrefix) + std::to_string(n);
        };
        auto script = restore_script(tables_, others, scratch, true);
        if (!script) return fail(script.error());
        tried_ = true;
        return run_restore(runner_, tool_, std::move(script->text));
    }

    const std::string& tool_;
    const std::vector<ChainRefill>& tables_;
    const ProcessRunner& runner_;
    std::vector<std::size_t> chain_counts_;
    bool tried_ = false;
};

// The tables the node keeps chains in.
constexpr const char* kOwnTables[] = {"filter", "nat"};

struct RetiredChain {
    std::string_view table;
    std::string_view chain;
};

// Chains earlier versions made and this one no longer uses: the ICMP tunnels' fence from before
// each node kept its own.
constexpr RetiredChain kRetiredChains[] = {{"filter", "CASTELLAVOR_TUN_LANES"}};

bool is_trial_chain(std::string_view chain) {
    if (!chain.starts_with(kTrialChainPrefix) || chain.size() == kTrialChainPrefix.size()) return false;
    return std::ranges::all_of(chain.substr(kTrialChainPrefix.size()), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_leftover_chain(std::string_view table, std::string_view chain) {
    return is_trial_chain(chain) || std::ranges::any_of(kRetiredChains, [&](const RetiredChain& retired) {
               return retired.table == table && retired.chain == chain;
           });
}

// The restore script that removes the table's leftover chains and the jumps to them from the
// other chains ("-S" lines), and the chains it removes; an empty script when there are none.
std::pair<std::string, std::vector<std::string>> leftover_chains_script(const std::string& table,
                                                                        std::string_view listing) {
    std::vector<ArgList> rules;
    for (std::string_view line : split_lines(listing)) rules.push_back(rule_words(line));
    std::vector<std::string> chains;
    for (const ArgList& words : rules)
        if (words.size() == 2 && words[0] == "-N" && is_leftover_chain(table, words[1])) chains.push_back(words[1]);
    if (chains.empty()) return {};
    std::string script = "*" + table + "\n";
    for (ArgList words : rules) {
        if (words.size() < 2 || words[0] != "-A" || is_leftover_chain(table, words[1])) continue;
        bool jumps = false;
        for (std::size_t i = 2; i + 1 < words.size(); ++i)
            if ((words[i] == "-j" || words[i] == "-g") && is_leftover_chain(table, words[i + 1])) jumps = true;
        if (!jumps) continue;
        words[0] = "-D";
        std::string line;
        for (const std::string& word : words) line += (line.empty() ? "" : " ") + restore_word(word).value_or("\"\"");
        script += line + "\n";
    }
    // Declared again, a chain is emptied; then it goes.
    for (const std::string& chain : chains) script += ":" + chain + " - [0:0]\n-X " + chain + "\n";
    return {script + "COMMIT\n", chains};
}

}  // namespace

LeftoverChains remove_leftover_chains(const std::string& tool, const ProcessRunner& runner) {
    const auto lock = lock_network_controls();
    LeftoverChains outcome;
    for (const std::string table : kOwnTables) {
        // A table the tool cannot list holds nothing of the node's.
        auto listed = run_program_capture_through(runner, tool, {"-t", table, "-S"});
        if (!listed) continue;
        auto [script, chains] = leftover_chains_script(table, *listed);
        if (chains.empty()) continue;
        auto restored = run_restore(runner, tool, std::move(script));
        if (!restored || *restored) {
            outcome.failures.push_back(tool + " " + table + ": " + (restored ? **restored : restored.error()));
            continue;
        }
        for (const std::string& chain : chains) outcome.removed.push_back(tool + " " + table + " " + chain);
    }
    return outcome;
}

Status ensure_filter_chain_hook(const std::string& tool, const std::string& chain, const std::string& parent,
                                const ProcessRunner& runner) {
    return hook_chain(runner, tool, {}, chain, parent);
}

Status ensure_table_chain_hook(const std::string& tool, const std::string& table, const std::string& chain,
                               const std::string& parent, const ProcessRunner& runner) {
    return hook_chain(runner, tool, {"-t", table}, chain, parent);
}

Status ensure_guard_chain_hook(const std::string& tool, const ProcessRunner& runner) {
    return ensure_filter_chain_hook(tool, kGuardChain, "INPUT", runner);
}

Status remove_tagged_rules(const std::string& tool, const std::string& table, const std::string& chain,
                           const std::string& tag, const ProcessRunner& runner) {
    const auto lock = lock_network_controls();
    auto listed = run_program_capture_through(runner, tool, {"-t", table, "-S", chain});
    if (!listed) return ok();
    for (std::string_view line : split_lines(*listed)) {
        ArgList words = rule_words(line);
        if (words.size() < 2 || words[0] != "-A" || words[1] != chain || !carries_tag(words, tag)) continue;
        words[0] = "-D";
        words.insert(words.begin(), {"-t", table});
        if (auto deleted = run_program_through(runner, tool, std::move(words)); !deleted) return deleted;
    }
    return ok();
}

Result<RefusedRows> refill_chains(const std::string& tool, const std::vector<ChainRefill>& tables,
                                  const ProcessRunner& runner) {
    const auto lock = lock_network_controls();
    const ChainNaming own_names = [&](std::size_t table, std::size_t chain) { return tables[table].chains[chain]; };
    RefusedRows refused;
    // Each round leaves out at least one more row, or ends.
    while (true) {
        auto script = restore_script(tables, refused, own_names);
        if (!script) return fail(script.error());
        auto restored = run_restore(runner, tool, script->text);
        if (!restored) return fail(restored.error());
        if (!*restored) return refused;
        const std::string& error = **restored;
        if (refused.size() >= kMostRefusedRows)
            return fail(tool + " refused the rules of more than " + std::to_string(kMostRefusedRows) +
                        " rows, so its chains were left as they were: " + error);
        const std::optional<std::size_t> line = refused_line(error);
        if (const std::int64_t row = line ? script->row_at(*line) : 0; row != 0 && !refused.contains(row)) {
            refused.emplace(row, refusal_reason(tool, error));
            continue;
        }
        std::vector<std::int64_t> rows;
        for (const ChainRefill& refill : tables)
            for (const RefillRule& rule : refill.rules)
                if (rule.row != 0 && !refused.contains(rule.row) && std::ranges::find(rows, rule.row) == rows.end())
                    rows.push_back(rule.row);
        auto found = RefusedRowSearch(tool, tables, runner).find(rows);
        if (!found) return fail(found.error());
        if (found->empty()) return fail(error);
        refused.merge(*found);
    }
}

ControlApplyReport hook_and_refill(const std::string& tool, const std::vector<ChainHook>& hooks,
                                   const std::vector<ChainRefill>& tables, const ProcessRunner& runner) {
    ControlApplyReport report;
    const auto family_failed = [&](const std::string& error) {
        report.failures.push_back(error);
        for (const ChainRefill& refill : tables)
            for (const RefillRule& rule : refill.rules)
                if (rule.row != 0) report.skip(rule.row, error);
        return report;
    };
    const auto lock = lock_network_controls();
    for (const ChainHook& hook : hooks) {
        auto hooked = hook.table.empty() ? ensure_filter_chain_hook(tool, hook.chain, hook.parent, runner)
                                         : ensure_table_chain_hook(tool, hook.table, hook.chain, hook.parent, runner);
        if (!hooked) return family_failed(hooked.error());
    }
    auto refilled = refill_chains(tool, tables, runner);
    if (!refilled) return family_failed(refilled.error());
    for (const auto& [id, why] : *refilled) report.skip(id, why);
    return report;
}

}  // namespace castellavor
