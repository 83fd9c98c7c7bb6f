#include "app/serve_command.hpp"

#include "app/bind_address.hpp"
#include "app/data_dir_permissions.hpp"
#include "app/earlier_run_leftovers.hpp"
#include "app/run_dir_claims.hpp"
#include "app/service_claim.hpp"
#include "backups/backup_scheduler.hpp"
#include "storage/history_upkeep.hpp"
#include "diagnostics/iperf_servers.hpp"
#include "network_controls/network_controls_startup.hpp"
#include "network_controls/source_ip_engine.hpp"
#include "network_controls/speed_limits.hpp"
#include "monitor/monitor_cycle.hpp"
#include "storage/backup_tables.hpp"
#include "storage/checks_as_read.hpp"
#include "storage/schema.hpp"
#include "storage/self_update_record.hpp"
#include "storage/settings.hpp"
#include "util/clock.hpp"
#include "util/files.hpp"
#include "util/heap_release.hpp"
#include "util/open_file_limit.hpp"
#include "util/text.hpp"

#include <chrono>
#include <cstdio>
#include <functional>
#include <iostream>
#include <system_error>
#include <thread>
#include <nlohmann/json.hpp>

namespace castellavor {

Result<std::shared_ptr<AppContext>> prepare_service(const CliOptions& options, const ServicePlace& place,
                                                    std::string& bind_addr) {
    // Before anything is changed: another node serving here keeps all it has.
    auto claimed = claim_service_place(place, std::cerr);
    if (!claimed) return fail(claimed.error());
    claimed->keep_for_life();
    auto tightened = tighten_data_dir(options.data_dir);
    if (!tightened) return fail(tightened.error());
    if (*tightened) std::cerr << (**tightened + "\n") << std::flush;
    take_over_from_earlier_run(place.run_dir, options.data_dir, std::cerr);
    if (auto key = ensure_source_ip_engine_key(options.data_dir); !key) return fail(key.error());

    auto context = std::make_shared<AppContext>();
    context->db_path = options.db_path;
    context->data_dir = options.data_dir;
    context->state_path = join_path(options.data_dir, "monitor_state.json");
    context->hardware_cache_path = join_path(options.data_dir, "hardware_cache.json");
    context->branding_dir = join_path(options.data_dir, "branding");
    if (auto made = ensure_dir(context->branding_dir); !made) return fail(made.error());

    if (auto schema = init_schema(options.db_path); !schema) return fail(schema.error());
    auto settings = load_settings(options.db_path);
    if (!settings) return fail(settings.error());
    // A missing row counts as blank: the loaded default must not stand in for the listen option.
    auto stored_bind_addr = load_stored_setting(options.db_path, "bind_addr");
    if (!stored_bind_addr) return fail(stored_bind_addr.error());
    if (is_blank(stored_bind_addr->value_or(""))) {
        settings->bind_addr = options.listen_addr;
        if (auto saved = save_settings(options.db_path, *settings); !saved) return fail(saved.error());
    }
    // An earlier version's address whose host reads as a number was listened on as the resolver
    // reads it: that address goes on, stored as it is read, and the operator is told.
    if (auto as_read = listen_address_as_read(settings->bind_addr)) {
        std::cerr << ("the stored listen address " + settings->bind_addr +
                      " reads as a number, which the listener takes for " + *as_read + ": it is stored as " + *as_read +
                      " from now on\n")
                  << std::flush;
        settings->bind_addr = *as_read;
        if (auto saved = save_settings(options.db_path, *settings); !saved) return fail(saved.error());
    }
    bind_addr = settings->bind_addr;

    // A crash between writing and renaming leaves a temporary file that nothing else removes.
    (void)remove_atomic_write_leftovers(context->state_path);
    const std::string update_record = self_update_record_path(options.data_dir);
    (void)remove_atomic_write_leftovers(update_record);
    if (auto closed = close_interrupted_self_update(update_record); !closed)
        std::cerr << ("self-update record error: " + closed.error() + "\n") << std::flush;
    // Runs still marked as running were cut by the stop; no run of this service has begun yet.
    if (auto closed = close_interrupted_backup_runs(options.db_path, unix_now()); !closed)
        std::cerr << ("backup clean-up warning: " + closed.error() + "\n") << std::flush;
    auto persisted = load_persisted_state(context->state_path);
    if (!persisted) return fail(persisted.error());
    if (auto runtime = context->runtime.lock()) (*runtime)->persisted = std::move(*persisted);
    if (auto servers = start_local_iperf_servers(); !servers)
        std::cerr << "iperf helper warning: " << servers.error() << std::endl;
    return context;
}

namespace {

// Work that runs for the node's life on a thread of its own; a thread that cannot be had ends the start.
Status start_detached(std::string_view what, const std::function<void()>& work) {
    try {
        std::thread(work).detach();
        return ok();
    } catch (const std::system_error& error) {
        return fail("failed to start " + std::string(what) + " thread: " + error.what());
    }
}

}  // namespace

Status run_serve(const CliOptions& options, const PanelServer& serve_panel) {
    keep_large_blocks_out_of_the_heap();
    if (auto raised = raise_open_file_limit(); !raised)
        std::cerr << ("failed to raise the open file limit: " + raised.error() + "\n") << std::flush;
    std::string bind_addr;
    const ServicePlace place{std::string(kNodeRunDir), options.data_dir, options.db_path,
                             default_install_locations().unit_files};
    auto context = prepare_service(options, place, bind_addr);
    if (!context) return fail(context.error());
    // The background work starts once the panel listens: the first cycle finds a monitor of the
    // node's own panel up, and a start whose port is taken rebuilds no host rule.
    const auto start_background_work = [&options, &context]() -> Status {
        // The stored network controls go back in place beside the panel and the monitor loop: a
        // slow rebuild never keeps the operator from the panel that can mend what slows it. The
        // forms of a control wait for its rebuild through the control's own table lock.
        auto rebuild = [db_path = options.db_path, engine = source_ip_engine_setup(options.data_dir)] {
            const auto began = std::chrono::steady_clock::now();
            reapply_network_controls(db_path, engine, std::cerr);
            const std::chrono::duration<double> took = std::chrono::steady_clock::now() - began;
            char seconds[32];
            std::snprintf(seconds, sizeof seconds, "%.1f", took.count());
            std::cerr << (std::string(kControlsRebuiltLine) + " in " + seconds + " s\n") << std::flush;
        };
        // After an upgrade it reads the stored snapshots into the history while the node serves.
        auto history_upkeep = [db_path = options.db_path] {
            run_history_upkeep(db_path, std::cerr, service_history_upkeep_timing());
        };
        // Values an earlier version stored that their programs read one way only are stored in
        // that form once (the cycle reads them so meanwhile).
        auto checks_as_read = [db_path = options.db_path] {
            if (auto stored = store_checks_as_read(db_path, std::cerr); !stored)
                std::cerr << ("stored monitors could not be written as read: " + stored.error() + "\n") << std::flush;
        };
        const std::pair<std::string_view, std::function<void()>> threads[] = {
            {"network controls rebuild", std::move(rebuild)},
            {"monitor", [shared = *context] { run_monitor_loop(shared); }},
            {"history upkeep", std::move(history_upkeep)},
            {"stored monitors as read", std::move(checks_as_read)},
            {"backup scheduler", [shared = *context] { run_backup_scheduler(shared); }},
            {"speed limit interface", [db_path = (*context)->db_path] { watch_speed_limit_interfaces(db_path); }}};
        for (const auto& [what, work] : threads)
            if (Status started = start_detached(what, work); !started) return started;
        return ok();
    };
    return serve_panel(*context, bind_addr, start_background_work);
}

}  // namespace castellavor
