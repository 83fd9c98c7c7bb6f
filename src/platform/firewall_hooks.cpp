/*
 * Puts one of the program's own chains in place below a parent chain by running the firewall tool.
 * The guard form goes through the filter form, and both the filter and table forms end in
 * hook_chain, differing only in the table arguments they pass.
 */
#include "platform/firewall_hooks.hpp"

#include "platform/network_control_lock.hpp"

namespace castellavor {
namespace {

Status hook_chain(const ProcessRunner& runner, const std::string& tool, const ArgList& table_args,
                  const std::string& chain, const std::string& parent) {
    // Held from the check to the insert, so two callers cannot both find the jump missing and add
    // it twice.
    const auto lock = lock_network_controls();
    // Table arguments must come first: {"-t", "nat"} with {"-N", chain} gives "-t nat -N chain".
    const auto command = [&](ArgList rest) {
        ArgList args = table_args;
        args.insert(args.end(), rest.begin(), rest.end());
        return args;
    };
    (void)run_program_through(runner, tool, command({"-N", chain}));  // fails when the chain exists
    if (run_program_through(runner, tool, command({"-C", parent, "-j", chain}))) return ok();
    return run_program_through(runner, tool, command({"-I", parent, "1", "-j", chain}));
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

}  // namespace castellavor
