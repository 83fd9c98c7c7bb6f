#include "network_controls/firewall_hooks.hpp"

#include "network_controls/network_control_lock.hpp"
#include "util/text_split.hpp"

#include <algorithm>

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

// The words of a rule as "-S" prints it; a quoted word (the tools quote words holding blanks)
// loses its quotes.
ArgList rule_words(std::string_view line) {
    ArgList words;
    for (std::string_view word : split_white_space(line)) {
        if (word.size() >= 2 && word.front() == '"' && word.back() == '"') word = word.substr(1, word.size() - 2);
        words.emplace_back(word);
    }
    return words;
}

bool carries_tag(const ArgList& words, const std::string& tag) {
    for (std::size_t i = 0; i + 1 < words.size(); ++i)
        if (words[i] == "--comment" && words[i + 1] == tag) return true;
    return false;
}

// A restore script splits its lines at blanks and reads quotes, backslashes and "#" itself.
bool restorable_word(std::string_view word) {
    return !word.empty() && std::ranges::none_of(word, [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte <= ' ' || byte == 0x7f || c == '"' || c == '\'' || c == '\\' || c == '#';
    });
}

Result<std::string> restore_script(const std::vector<ChainRefill>& tables) {
    std::string script;
    for (const ChainRefill& refill : tables) {
        script += "*" + refill.table + "\n";
        for (const std::string& chain : refill.chains) script += ":" + chain + " - [0:0]\n";
        for (const ArgList& rule : refill.rules) {
            std::string line;
            for (const std::string& word : rule) {
                if (!restorable_word(word)) return fail("a rule word cannot go into a restore script: \"" + word + "\"");
                line += (line.empty() ? "" : " ") + word;
            }
            script += line + "\n";
        }
        script += "COMMIT\n";
    }
    return script;
}

}  // namespace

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

Status refill_chains(const std::string& tool, const std::vector<ChainRefill>& tables, const ProcessRunner& runner) {
    auto script = restore_script(tables);
    if (!script) return fail(script.error());
    const std::string restore = tool + "-restore";
    const auto lock = lock_network_controls();
    auto run = runner(ProcessRequest{restore, {"--noflush"}, std::move(*script), {}});
    if (!run) return fail(run.error());
    if (!run->succeeded()) return fail(restore + ": " + run->stderr_trimmed());
    return ok();
}

void withdraw_appended_rules(const std::string& tool, const std::vector<ArgList>& added, const ProcessRunner& runner) {
    const auto lock = lock_network_controls();
    for (auto rule = added.rbegin(); rule != added.rend(); ++rule) {
        ArgList args = *rule;
        if (const auto append = std::ranges::find(args, "-A"); append != args.end()) *append = "-D";
        (void)run_program_through(runner, tool, std::move(args));
    }
}

}  // namespace castellavor
