#include "app/entry.hpp"

#include "app/cli.hpp"
#include "app/console.hpp"
#include "app/init_command.hpp"
#include "app/sample_check.hpp"
#include "app/serve_command.hpp"
#include "tunnels/tun_helper_command.hpp"

#include <csignal>
#include <iostream>

namespace castellavor {
namespace {

template <class... Handlers>
struct Overloaded : Handlers... {
    using Handlers::operator()...;
};

}  // namespace

Status run_app(const std::vector<std::string>& args) {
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
            [](const ManageCommand& manage) -> Status { return run_console(manage.options); },
            [](const InitCommand& init) -> Status { return run_init(init.options); },
            [](const ServeCommand& serve) -> Status { return run_serve(serve.options); },
            [](const TunHelperCommand& tun) -> Status { return run_tun_helper(tun.args); },
            [](const CliError& error) -> Status { return fail(error.message); },
        },
        command);
}

int run_main(int argc, char** argv) {
    // Peers and children that go away mid-write must not end the service.
    std::signal(SIGPIPE, SIG_IGN);
    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    const Status status = run_app(args);
    std::cout.flush();
    if (!status) {
        std::cerr << "error: " << status.error() << "\n";
        return 1;
    }
    return 0;
}

}  // namespace castellavor
