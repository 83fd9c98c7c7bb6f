#include "app/entry.hpp"

#include "app/cli.hpp"
#include "app/console.hpp"
#include "app/init_command.hpp"
#include "app/sample_check.hpp"
#include "app/self_update.hpp"
#include "tunnels/tun_helper_command.hpp"
#include "util/process.hpp"

#include <csignal>
#include <cstdlib>
#include <iostream>

namespace castellavor {
namespace {

template <class... Handlers>
struct Overloaded : Handlers... {
    using Handlers::operator()...;
};

// Where the database was found by the earlier rule, the one line that says so (the console shows
// it on its screen instead, which it clears).
void say_database_note(const CliOptions& options) {
    if (options.database_note) std::cerr << (*options.database_note + "\n") << std::flush;
}

}  // namespace

Status run_app(const std::vector<std::string>& args, const PanelServer& serve_panel) {
    const CliCommand command = parse_cli_args(args, default_install_locations());
    return std::visit(
        Overloaded{
            [](const HelpCommand&) -> Status {
                std::cout << usage_text();
                return ok();
            },
            [](const SampleCheckCommand& sample) -> Status {
                run_sample_check(sample.kind);
                return ok();
            },
            [](const ManageCommand& manage) -> Status {
                (void)installed_program_path();  // before any update replaces the file
                // The operator's Ctrl-C must reach the update's or uninstall's programs.
                share_terminal_with_children();
                return run_console(manage.options);
            },
            [](const InitCommand& init) -> Status {
                say_database_note(init.options);
                return run_init(init.options);
            },
            [&](const ServeCommand& serve) -> Status {
                (void)installed_program_path();
                say_database_note(serve.options);
                return run_serve(serve.options, serve_panel);
            },
            [](const TunHelperCommand& tun) -> Status { return run_tun_helper(tun.args); },
            [](const CliError& error) -> Status { return fail(error.message); },
        },
        command);
}

int run_main(int argc, char** argv, const PanelServer& serve_panel) {
    // Peers and children that go away mid-write must not end the service.
    std::signal(SIGPIPE, SIG_IGN);
    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    const Status status = run_app(args, serve_panel);
    std::cout.flush();
    if (!status) {
        // One write: threads that still run (a rebuild beside a failed serve) print lines too.
        std::cerr << ("error: " + status.error() + "\n") << std::flush;
        // A serve that failed after its monitor and scheduler threads started leaves them running;
        // they must not meet static objects being torn down, so a failure ends the process at once.
        std::_Exit(1);
    }
    return 0;
}

}  // namespace castellavor
