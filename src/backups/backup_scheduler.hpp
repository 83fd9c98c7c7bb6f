#pragma once

#include "storage/service_record.hpp"
#include "backups/backup_transfer.hpp"
#include "util/result.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>

namespace castellavor {

struct BackupSchedulerOptions {
    // The pause after each pass, counted from the end of its last run.
    std::chrono::milliseconds wake{std::chrono::seconds(60)};
    // Whole Unix seconds; one reading serves a whole pass.
    std::function<std::uint64_t()> clock;
    BackupTransferLimits limits;
};

// One pass: clears what interrupted runs left on their targets, then runs, one after another,
// every enabled job whose next run time has come. The runs' own outcomes are in their rows; only
// a failure to read the settings, the jobs or the interrupted runs is returned.
Status run_backup_scheduler_pass(const ServiceRecord& context, const BackupSchedulerOptions& options = {});

// The backup thread's body: a pass at once, then one after every wake, for as long as no stop
// is requested (the service never requests one). A failed pass prints
// "backup scheduler error: <error>" to standard error.
void run_backup_scheduler(std::shared_ptr<ServiceRecord> context, BackupSchedulerOptions options = {},
                          std::stop_token stop = {});

}  // namespace castellavor
