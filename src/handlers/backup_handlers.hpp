#pragma once

#include "app/app_context.hpp"
#include "backups/backup_transfer.hpp"
#include "http/http_message.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace castellavor {

// The admin form posts of the backups section. Each validates its form, writes through the
// database runner and answers with redirect_with_flash (default page "/admin/backups"): a flash
// code of the notice table on success, else the error text. Nothing is written before the
// validations pass.

// GET /admin/backups/browse.json: 200 with the listing of the query's `path`, or 400 {"error"}.
HttpResponse handle_browse_backup_paths(const HttpRequest& request);

// Adds a target (there is no edit). Flash "backup target saved".
HttpResponse handle_save_backup_target(const AppContext& context, const HttpRequest& request);

// Drops the target's job links, then the target; its records and remote copies stay.
HttpResponse handle_delete_backup_target(const AppContext& context, const HttpRequest& request);

// Adds a job linked to every `target_ids` value of the raw body, first due one interval later.
HttpResponse handle_save_backup_job(const AppContext& context, const HttpRequest& request);

// Drops the job's links, its records, then the job; remote copies stay.
HttpResponse handle_delete_backup_job(const AppContext& context, const HttpRequest& request);

// Runs the job in the request's thread; the run's outcome or error text is the flash.
HttpResponse handle_run_backup_job(const AppContext& context, const HttpRequest& request,
                                   const BackupTransferLimits& limits = {});

// The form readers of these handlers, for their tests.

// The source paths of the job form: one per line, each trimmed, blank lines dropped.
std::vector<std::string> read_backup_source_paths(std::string_view text);

// Every positive decimal (optional "+") `target_ids` value of the raw urlencoded body, in body
// order, duplicates kept; values are not trimmed.
std::vector<std::int64_t> read_backup_target_ids(std::string_view body);

// A delete or run form's id: trimmed decimal with an optional sign; only a value above 0.
std::optional<std::int64_t> read_backup_form_id(std::string_view text);

}  // namespace castellavor
