#pragma once

#include "storage/backup_tables.hpp"
#include "util/process.hpp"
#include "util/result.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace castellavor {

// Time limits of the transfer programs, so one stuck target cannot hold every later backup.
// Tests shorten them.
struct BackupTransferLimits {
    std::chrono::seconds connect{12};
    // No byte moved for this long ends an upload (an S3 socket read waits as long).
    std::chrono::seconds stall{60};
    // The whole of one FTP or SFTP upload, beyond which even a slow one is cut off.
    std::chrono::seconds upload{std::chrono::hours(6)};
    // The whole of one remote delete.
    std::chrono::seconds remote_delete{120};
};

// The first regular file (links followed) called `name` in the ":"-separated directories of
// `search_path`; an empty piece is the current directory.
std::optional<std::string> find_program_on_path(std::string_view name, std::string_view search_path);

// "aws" on the service's PATH; none when PATH is unset. It only proves the program exists:
// commands start "aws" by name.
std::optional<std::string> find_aws_cli();

// The program's trimmed standard error, else its trimmed standard output, else
// "<label> (<status>)".
std::string describe_command_failure(const ProcessOutcome& outcome, std::string_view label);

// Whether a failed delete says the copy is already gone (ASCII case ignored).
bool is_remote_missing_error(std::string_view error);

// Whether a failed upload says the target is full. curl says it by its exit status 70 (a
// server's "no space" or "quota exceeded" status) and, for FTP, by the server's reply 452 or
// 552 in its "(25)" and "(18)" texts; `exit_code` is -1 for anything but curl. The phrases
// "no space left", "quota exceeded", "disk full" and "insufficient storage" (ASCII case
// ignored) count for every program, for aws, which says it only in words.
bool reports_full_remote(int exit_code, std::string_view protocol, std::string_view error);

// Why an upload failed, and whether the target said it is full.
struct UploadFailure {
    std::string text;
    bool target_full = false;
};
using UploadResult = std::expected<std::string, UploadFailure>;

// curl's configuration lines for a request of `url` on the target: the target's login
// (backup_target_login), when it has one, and the URL, each quoted so that no character of them (a
// line feed included) can end the value or start another option. curl's "user" splits at its
// first ":" and takes the rest literally, so a user name holding a ":" goes as the URL's userinfo
// instead, percent-encoded (curl decodes it there, and refuses control characters in it).
std::string backup_curl_address(const BackupTarget& target, const std::string& url);

// The upload's program, arguments, standard input and environment, or why it cannot run.
Result<ProcessRequest> backup_upload_request(const BackupTarget& target, const std::string& archive_path,
                                             std::string_view archive_name, const BackupTransferLimits& limits);

// Why an FTP or SFTP upload failed when the whole archive arrived under its partial name but the
// server refused to give it the archive's own name: the account lacks the right to rename.
inline constexpr std::string_view kBackupRenameRefused =
    "the server took the whole archive but refused to give it its own name: the account may not rename files "
    "there; allow it to rename files in the target folder, or use an account that may";

// Uploads the archive; returns where the copy now lives (the file URL or the S3 locator). FTP
// and SFTP write the partial name (backup_partial_name) and rename it once the whole archive is
// there (a rename refused to the account fails with kBackupRenameRefused); a failed upload's
// partial file is removed, and when that fails too the error says so. (An S3 object appears only
// whole, so it keeps its name throughout.)
UploadResult upload_backup_archive(const BackupTarget& target, const std::string& archive_path,
                                   std::string_view archive_name, const BackupTransferLimits& limits = {});

// Removes what an upload cut by a stop left unfinished on the target: the partial copy (FTP,
// SFTP) and the parts of an unfinished multipart upload (S3). A copy under the archive's own
// name is whole by construction (an FTP or SFTP copy takes it only once all of it arrived, an S3
// object appears only whole) and stays. What is already gone counts as removed.
Status remove_unfinished_upload(const BackupTarget& target, std::string_view archive_name,
                                const BackupTransferLimits& limits = {});

// A copy found on a target: where it lives (as an upload returns it) and its size in bytes, 0
// when the target does not tell it.
struct RemoteBackupCopy {
    std::string locator;
    std::uint64_t size_bytes = 0;
};

// The copy under `archive_name` on the target; nothing when the target says it has none; an
// error when it cannot be asked.
Result<std::optional<RemoteBackupCopy>> find_remote_backup_copy(const BackupTarget& target,
                                                                std::string_view archive_name,
                                                                const BackupTransferLimits& limits = {});

// Why an FTP server refused to delete a copy it lists: the account lacks the right to delete.
inline constexpr std::string_view kBackupDeleteRefused =
    "the server refused to delete a copy: the account may not delete files there; allow it to delete files in the "
    "target folder, or use an account that may";

// Removes one copy from the target; a copy that is already gone counts as removed. For FTP and
// SFTP the listing of the upload's own folder tells a failed delete's copy gone or not (the
// failure's words, is_remote_missing_error, only where it cannot be listed); for S3 the failure's
// words do. An FTP copy the server lists but does not delete fails with kBackupDeleteRefused. A
// failure is never a copy gone: callers take it as it comes.
// A protocol other than ftp, sftp and s3 has no remote side and succeeds at once.
Status delete_remote_backup_copy(const BackupTarget& target, std::string_view archive_name,
                                 const BackupTransferLimits& limits = {});

}  // namespace castellavor
