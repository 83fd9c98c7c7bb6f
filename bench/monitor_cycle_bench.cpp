// Runs the service's monitor cycle a few times back to back against a prepared database and
// prints each cycle's wall time and CPU time (this process and the sqlite3 children it waited
// for) as one JSON line, so bench/status_load.py can set them beside another prober's figures.
#include "app/app_context.hpp"
#include "monitor/monitor_cycle.hpp"
#include "util/files.hpp"

#include <sys/resource.h>
#include <sys/time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <nlohmann/json.hpp>

namespace {

// Whole seconds and microseconds become one figure: tv_sec 1 with tv_usec 250000 gives 1.25.
double seconds_of(const timeval& time) { return static_cast<double>(time.tv_sec) + time.tv_usec / 1e6; }

// Adds user and system time of this process and of its children since the start, so a cycle's cost
// is the difference of two calls. RUSAGE_CHILDREN counts a child once it has ended and been waited
// for; one still running at the second call is missing from that cycle's figure.
double cpu_seconds_so_far() {
    rusage self{};
    rusage children{};
    ::getrusage(RUSAGE_SELF, &self);
    ::getrusage(RUSAGE_CHILDREN, &children);
    return seconds_of(self.ru_utime) + seconds_of(self.ru_stime) + seconds_of(children.ru_utime) +
           seconds_of(children.ru_stime);
}

int usage() {
    std::cerr << "usage: monitor_cycle_bench --db PATH --data-dir DIR [--cycles N]\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string db_path;
    std::string data_dir;
    int cycles = 2;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view name = argv[i];
        if (name == "--db") db_path = argv[i + 1];
        else if (name == "--data-dir") data_dir = argv[i + 1];
        else if (name == "--cycles") cycles = std::atoi(argv[i + 1]);
        else return usage();
    }
    // atoi gives 0 for a text that is no number, so "--cycles x" ends here with the usage text.
    if (db_path.empty() || data_dir.empty() || cycles < 1) return usage();

    // AppContext derives from enable_shared_from_this, which can hand out shares only when a
    // shared_ptr already owns the object; one on the stack would not do.
    auto context = std::make_shared<castellavor::AppContext>();
    context->db_path = db_path;
    context->data_dir = data_dir;
    context->state_path = castellavor::join_path(data_dir, "monitor_state.json");
    context->hardware_cache_path = castellavor::join_path(data_dir, "hardware_cache.json");
    context->branding_dir = castellavor::join_path(data_dir, "branding");

    // Every cycle runs on the same context, so whatever one leaves in it is there for the next.
    for (int cycle = 1; cycle <= cycles; ++cycle) {
        const double cpu_before = cpu_seconds_so_far();
        const auto started = std::chrono::steady_clock::now();
        auto outcome = castellavor::run_monitor_cycle(*context);
        const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - started;
        const double cpu = cpu_seconds_so_far() - cpu_before;
        if (!outcome) {
            std::cerr << "monitor cycle failed: " << outcome.error() << "\n";
            return 1;
        }
        std::printf("{\"cycle\": %d, \"wall_s\": %.4f, \"cpu_s\": %.4f}\n", cycle, wall.count(), cpu);
        // stdout into a pipe is block buffered; flushing hands the reader each line as its cycle
        // ends.
        std::fflush(stdout);
    }
    return 0;
}
