#include "backups/backup_transfer.hpp"

#include "backups/backup_addresses.hpp"
#include "probes/curl_output.hpp"
#include "util/outside_json.hpp"
#include "util/files.hpp"
#include "util/text.hpp"
#include "util/text_split.hpp"
#include "util/url_coding.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <initializer_list>
#include <cstdlib>
#include <vector>

namespace castellavor {
namespace {

constexpr std::string_view kAwsRequired = "aws cli is required for s3 backup targets";

std::string seconds_text(std::chrono::seconds value) { return std::to_string(value.count()); }

bool is_regular_file(const std::string& path) {
    struct stat info{};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

std::string environment_value(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// Runs one transfer command; the error is the start failure or the described failure.
Status run_transfer(const ProcessRequest& request, std::string_view step, std::string_view failure_label) {
    auto outcome = run_process(request);
    if (!outcome) return fail("failed to start " + std::string(step) + ": " + start_failure_cause(request.program, outcome.error()));
    if (!outcome->succeeded()) return fail(describe_command_failure(*outcome, failure_label));
    return ok();
}

bool mentions_any(std::string_view text, std::initializer_list<std::string_view> phrases) {
    const std::string lowered = to_lower_ascii(text);
    return std::ranges::any_of(phrases, [&](std::string_view phrase) { return lowered.contains(phrase); });
}

// The service's home as the password database has it (a service manager may not set HOME).
std::string account_home() {
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_dir)
        return "";
    return found->pw_dir;
}

// curl checks an SFTP server's key only against a known_hosts file it finds; without one it
// would hand the password to whatever answers. So the file must exist, and curl is pointed at
// the home that holds it.
Result<std::string> sftp_known_hosts_home() {
    std::string home = environment_value("CURL_HOME");
    if (home.empty()) home = environment_value("HOME");
    if (home.empty()) home = account_home();
    if (home.empty()) return fail("sftp host key cannot be checked: the service has no home directory");
    const std::string known_hosts = join_path(home, ".ssh/known_hosts");
    if (!is_regular_file(known_hosts)) return fail("sftp host key cannot be checked: " + known_hosts + " is missing");
    return home;
}

// curl with `args`, and on its standard input the commands sent around the transfer (`quotes`, in
// order), the target's login and the URL: nothing the operator typed is on its command line.
Result<ProcessRequest> curl_request(const BackupTarget& target, ArgList args, const std::vector<std::string>& quotes,
                                    const std::string& url) {
    if (auto checked = check_backup_target(target); !checked) return fail(checked.error());
    args.insert(args.begin(), "-fsS");
    std::string config;
    for (const std::string& quote : quotes) config += curl_config_line("quote", quote);
    ProcessRequest request = curl_process_request(std::move(args), config + backup_curl_address(target, url));
    if (target.protocol == "sftp") {
        auto home = sftp_known_hosts_home();
        if (!home) return fail(home.error());
        request.extra_env.emplace_back("CURL_HOME", *home);
    }
    return request;
}

// aws with the target's keys in its environment: `args`, then the endpoint and region options
// when set, then the time limits.
Result<ProcessRequest> aws_request(const BackupTarget& target, ArgList args, const BackupTransferLimits& limits) {
    if (auto checked = check_backup_target(target); !checked) return fail(checked.error());
    const std::string endpoint(trim(target.s3_endpoint));
    const std::string region(trim(target.s3_region));
    if (!endpoint.empty()) args.insert(args.end(), {"--endpoint-url", endpoint});
    if (!region.empty()) args.insert(args.end(), {"--region", region});
    args.insert(args.end(), {"--cli-connect-timeout", seconds_text(limits.connect), "--cli-read-timeout",
                             seconds_text(limits.stall)});
    ProcessRequest request{"aws", std::move(args), std::nullopt, {}};
    request.extra_env = {{"AWS_ACCESS_KEY_ID", std::string(trim(target.s3_access_key))},
                         {"AWS_SECRET_ACCESS_KEY", std::string(trim(target.s3_secret_key))}};
    if (!region.empty()) request.extra_env.emplace_back("AWS_DEFAULT_REGION", region);
    return request;
}

ArgList delete_limit_args(const BackupTransferLimits& limits) {
    return {"--connect-timeout", seconds_text(limits.connect), "--max-time", seconds_text(limits.remote_delete)};
}

Status delete_by_curl(const BackupTarget& target, std::string_view quote_command, const std::string& url,
                      const BackupTransferLimits& limits) {
    auto request = curl_request(target, delete_limit_args(limits), {std::string(quote_command)}, url);
    if (!request) return fail(request.error());
    return run_transfer(*request, "remote delete", "remote delete failed");
}

// Whether the upload's own directory (its URL, as curl reads it) lists the copy; nothing when it
// cannot be listed.
std::optional<bool> lists_copy(const BackupTarget& target, std::string_view archive_name,
                               const BackupTransferLimits& limits) {
    ArgList args = delete_limit_args(limits);
    args.push_back("--list-only");
    auto request = curl_request(target, std::move(args), {}, remote_target_url(target));
    if (!request) return std::nullopt;
    auto listed = run_process(*request);
    if (!listed || !listed->succeeded()) return std::nullopt;
    const std::vector<std::string_view> names = split_lines(listed->stdout_bytes);
    return std::ranges::find(names, archive_name) != names.end();
}

// A failed delete of an FTP or SFTP copy is judged by the listing of the folder the upload wrote
// to: a copy it lacks is gone, one it lists is not, whatever the delete said (curl reports a
// refused DELE by its code alone, "QUOT command failed with 550", and a delete aimed at another
// path than the upload's says "No such file" of a copy that stays). Only a folder that cannot be
// listed leaves it to the delete's own words.
Status delete_file_copy(const BackupTarget& target, std::string_view archive_name, const BackupTransferLimits& limits) {
    const bool ftp = target.protocol == "ftp";
    auto deleted = ftp ? delete_by_curl(target, ftp_delete_command(target, archive_name), remote_target_url(target), limits)
                       : delete_by_curl(target, sftp_delete_command(target, archive_name),
                                        target.protocol + "://" + format_target_authority(target) + "/", limits);
    if (deleted) return deleted;
    const std::optional<bool> listed = lists_copy(target, archive_name, limits);
    if (listed == false) return ok();
    if (listed == true && ftp && deleted.error().starts_with("curl: (21)")) return fail(std::string(kBackupDeleteRefused));
    if (!listed && is_remote_missing_error(deleted.error())) return ok();
    return deleted;
}

// A killed aws leaves the parts of its multipart upload on the bucket: no object shows them, yet
// they are stored (and paid for) until the upload is aborted. Only uploads of exactly this key go.
Status abort_s3_multipart_uploads(const BackupTarget& target, std::string_view archive_name,
                                  const BackupTransferLimits& limits) {
    const std::string bucket = "--bucket=" + s3_bucket_address(target).bucket;
    const std::string key = s3_object_key(target, archive_name);
    auto listing =
        aws_request(target, {"s3api", "list-multipart-uploads", bucket, "--prefix=" + key, "--output", "json"}, limits);
    if (!listing) return fail(listing.error());
    auto listed = run_process(*listing);
    if (!listed) return fail("failed to start s3 listing: " + start_failure_cause(listing->program, listed.error()));
    if (!listed->succeeded()) return fail(describe_command_failure(*listed, "s3 listing failed"));
    const std::string text = listed->stdout_text();
    if (is_blank(text)) return ok();  // aws prints nothing when there is no upload
    auto answer = parse_outside_json(text);
    if (!answer) return fail("s3 listing is not JSON: " + answer.error());
    if (!answer->is_object() || !answer->contains("Uploads") || !(*answer)["Uploads"].is_array()) return ok();
    for (const nlohmann::json& upload : (*answer)["Uploads"]) {
        if (!upload.is_object() || upload.value("Key", nlohmann::json()) != key) continue;
        const nlohmann::json id = upload.value("UploadId", nlohmann::json());
        if (!id.is_string()) continue;
        auto abort = aws_request(target, {"s3api", "abort-multipart-upload", bucket, "--key=" + key,
                                          "--upload-id=" + id.get<std::string>()}, limits);
        if (!abort) return fail(abort.error());
        if (auto aborted = run_transfer(*abort, "s3 abort", "s3 abort failed"); !aborted) return aborted;
    }
    return ok();
}

// curl's status for a refused quote command, and for a file or directory the server lacks.
constexpr int kCurlQuoteRefused = 21;
constexpr int kCurlRemoteFileMissing = 78;

// The number after "<field>" on a line of `text` that starts with it (ASCII case ignored).
std::optional<std::uint64_t> number_after(std::string_view text, std::string_view field) {
    for (std::string_view line : split_lines(text)) {
        if (line.size() < field.size() || to_lower_ascii(line.substr(0, field.size())) != to_lower_ascii(field)) continue;
        const std::string_view digits = trim(line.substr(field.size()));
        std::uint64_t value = 0;
        const auto parsed = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        if (parsed.ec == std::errc() && parsed.ptr == digits.data() + digits.size()) return value;
    }
    return std::nullopt;
}

// The size an SFTP listing ("ls -l" lines: mode, links, owner, group, size, date, name) gives
// the file; nothing when the listing lacks it.
std::optional<std::uint64_t> listed_size(std::string_view listing, std::string_view name) {
    for (std::string_view line : split_lines(listing)) {
        const std::vector<std::string_view> fields = split_white_space(line);
        if (fields.size() < 9 || fields.back() != name) continue;
        std::uint64_t size = 0;
        const std::string_view digits = fields[4];
        const auto parsed = std::from_chars(digits.data(), digits.data() + digits.size(), size);
        return parsed.ec == std::errc() && parsed.ptr == digits.data() + digits.size() ? size : 0;
    }
    return std::nullopt;
}

// FTP asks the server for the file's size (curl's --head sends SIZE); SFTP lists the folder.
Result<std::optional<RemoteBackupCopy>> find_file_copy(const BackupTarget& target, std::string_view archive_name,
                                                       const BackupTransferLimits& limits) {
    const bool ftp = target.protocol == "ftp";
    ArgList args = delete_limit_args(limits);
    if (ftp) args.push_back("--head");
    auto request =
        curl_request(target, std::move(args), {}, ftp ? remote_file_url(target, archive_name) : remote_target_url(target));
    if (!request) return fail(request.error());
    auto outcome = run_process(*request);
    if (!outcome) return fail("failed to start remote listing: " + start_failure_cause(request->program, outcome.error()));
    if (outcome->exited_normally && outcome->exit_code == kCurlRemoteFileMissing) return std::optional<RemoteBackupCopy>();
    if (!outcome->succeeded()) return fail(describe_command_failure(*outcome, "remote listing failed"));
    // A server that does not tell the size of a file it has still answers for it.
    const std::optional<std::uint64_t> size =
        ftp ? std::optional<std::uint64_t>(number_after(outcome->stdout_bytes, "Content-Length:").value_or(0))
            : listed_size(outcome->stdout_bytes, archive_name);
    if (!size) return std::optional<RemoteBackupCopy>();
    return std::optional<RemoteBackupCopy>(RemoteBackupCopy{remote_file_url(target, archive_name), *size});
}

Result<std::optional<RemoteBackupCopy>> find_s3_copy(const BackupTarget& target, std::string_view archive_name,
                                                     const BackupTransferLimits& limits) {
    if (!find_aws_cli()) return fail(std::string(kAwsRequired));
    auto request = aws_request(target, {"s3api", "head-object", "--bucket=" + s3_bucket_address(target).bucket,
                                        "--key=" + s3_object_key(target, archive_name), "--output", "json"},
                               limits);
    if (!request) return fail(request.error());
    auto outcome = run_process(*request);
    if (!outcome) return fail("failed to start s3 listing: " + start_failure_cause(request->program, outcome.error()));
    if (!outcome->succeeded()) {
        std::string error = describe_command_failure(*outcome, "s3 listing failed");
        if (is_remote_missing_error(error)) return std::optional<RemoteBackupCopy>();
        return fail(std::move(error));
    }
    std::uint64_t size = 0;
    if (auto answer = parse_outside_json(outcome->stdout_text());
        answer && answer->is_object() && answer->contains("ContentLength") && (*answer)["ContentLength"].is_number_unsigned())
        size = (*answer)["ContentLength"].get<std::uint64_t>();
    return std::optional<RemoteBackupCopy>(RemoteBackupCopy{s3_object_url(target, archive_name), size});
}

}  // namespace

std::optional<std::string> find_program_on_path(std::string_view name, std::string_view search_path) {
    while (true) {
        const auto colon = search_path.find(':');
        const std::string_view directory = search_path.substr(0, colon);
        const std::string candidate = directory.empty() ? std::string(name) : join_path(directory, name);
        if (is_regular_file(candidate)) return candidate;
        if (colon == std::string_view::npos) return std::nullopt;
        search_path.remove_prefix(colon + 1);
    }
}

std::optional<std::string> find_aws_cli() {
    const char* search_path = std::getenv("PATH");
    if (!search_path) return std::nullopt;
    return find_program_on_path("aws", search_path);
}

std::string describe_command_failure(const ProcessOutcome& outcome, std::string_view label) {
    std::string error = outcome.stderr_trimmed();
    if (!error.empty()) return error;
    std::string output(trim(outcome.stdout_text()));
    if (!output.empty()) return output;
    return std::string(label) + " (" + wait_status_text(outcome.wait_status) + ")";
}

bool is_remote_missing_error(std::string_view error) {
    return mentions_any(error, {"no such file", "not found", "404", "couldn't open file"});
}

bool reports_full_remote(int exit_code, std::string_view protocol, std::string_view error) {
    constexpr int kRemoteDiskFull = 70;
    constexpr int kPartialFile = 18;
    constexpr int kUploadFailed = 25;
    if (exit_code == kRemoteDiskFull) return true;
    // curl's "Failed FTP upload: <reply>" and "server did not report OK, got <reply>".
    if (protocol == "ftp" && (exit_code == kPartialFile || exit_code == kUploadFailed) &&
        mentions_any(error, {"upload: 452", "upload: 552", "got 452", "got 552"}))
        return true;
    return mentions_any(error, {"no space left", "quota exceeded", "disk full", "insufficient storage"});
}

std::string backup_curl_address(const BackupTarget& target, const std::string& url) {
    const std::optional<BackupLogin> login = backup_target_login(target);
    if (!login) return curl_config_line("url", url);
    if (login->username.find(':') == std::string::npos)
        return curl_config_line("user", login->username + ":" + login->password) + curl_config_line("url", url);
    std::string with_login = url;
    const std::size_t authority = with_login.find("://");
    with_login.insert(authority == std::string::npos ? 0 : authority + 3,
                      percent_encode(login->username) + ":" + percent_encode(login->password) + "@");
    return curl_config_line("url", with_login);
}

Result<ProcessRequest> backup_upload_request(const BackupTarget& target, const std::string& archive_path,
                                             std::string_view archive_name, const BackupTransferLimits& limits) {
    if (target.protocol == "s3") {
        if (!find_aws_cli()) return fail(std::string(kAwsRequired));
        return aws_request(target, {"s3", "cp", archive_path, s3_object_url(target, archive_name)}, limits);
    }
    if (target.protocol == "ftp" || target.protocol == "sftp") {
        // A stall in the data phase ends at the speed limit, one in the command exchange at the
        // connect limit (greeting, login) or at the whole-upload limit.
        ArgList args = {"--connect-timeout", seconds_text(limits.connect), "--speed-limit", "1", "--speed-time",
                        seconds_text(limits.stall), "--max-time", seconds_text(limits.upload)};
        const std::string partial = backup_partial_name(archive_name);
        // The archive goes up under its partial name and takes its own only once the whole of it
        // arrived: curl sends "-" commands after a successful transfer only, in the upload's
        // directory. Copies hold the database with every target's credentials: readable by the
        // account alone. SFTP creates the file so; FTP can only ask afterwards, and a server that
        // does not take SITE CHMOD keeps its own mode ("*": its refusal does not fail the upload).
        std::vector<std::string> quotes;
        if (target.protocol == "sftp") {
            args.insert(args.end(), {"--create-file-mode", "0600"});
            quotes = {"-" + sftp_rename_command(target, partial, archive_name)};
        } else {
            quotes = {"-*SITE CHMOD 600 " + partial, "-RNFR " + partial, "-RNTO " + std::string(archive_name)};
        }
        args.insert(args.end(), {"-T", archive_path});
        return curl_request(target, std::move(args), quotes, remote_file_url(target, partial));
    }
    return fail("unsupported backup target protocol");
}

namespace {

// curl's statuses for failures before any file could be opened on the server: a bad URL, an
// unknown or unreachable host, an unverified peer, a refused login or directory.
bool may_have_left_a_file(int curl_exit_code) {
    constexpr int kNothingOpened[] = {3, 6, 7, 9, 51, 60, 67};
    return std::ranges::find(kNothingOpened, curl_exit_code) == std::end(kNothingOpened);
}

}  // namespace

UploadResult upload_backup_archive(const BackupTarget& target, const std::string& archive_path,
                                   std::string_view archive_name, const BackupTransferLimits& limits) {
    auto request = backup_upload_request(target, archive_path, archive_name, limits);
    if (!request) return std::unexpected(UploadFailure{request.error()});
    const bool s3 = target.protocol == "s3";
    auto outcome = run_process(*request);
    if (!outcome)
        return std::unexpected(UploadFailure{std::string(s3 ? "failed to start s3 upload: " : "failed to start backup upload: ") +
                                             start_failure_cause(request->program, outcome.error())});
    if (outcome->succeeded()) return s3 ? s3_object_url(target, archive_name) : remote_file_url(target, archive_name);

    UploadFailure failure{describe_command_failure(*outcome, s3 ? "s3 upload failed" : "backup upload failed")};
    const int exit_code = !s3 && outcome->exited_normally ? outcome->exit_code : -1;
    // The rename is the upload's only command whose refusal counts. An FTP server's refusal
    // reaches curl's words as a bare code ("QUOT string not accepted"); an SFTP server's names
    // its reason, which is the account's rights only when it says so.
    if (exit_code == kCurlQuoteRefused && (target.protocol == "ftp" || mentions_any(failure.text, {"permission denied"})))
        failure.text = std::string(kBackupRenameRefused);
    failure.target_full = reports_full_remote(exit_code, target.protocol, failure.text);
    // No record would ever lead retention to what a failed upload left.
    if (!s3 && may_have_left_a_file(exit_code)) {
        auto removed = delete_remote_backup_copy(target, backup_partial_name(archive_name), limits);
        if (!removed) failure.text += "; the partial copy could not be removed: " + removed.error();
    }
    return std::unexpected(std::move(failure));
}

Status delete_remote_backup_copy(const BackupTarget& target, std::string_view archive_name,
                                 const BackupTransferLimits& limits) {
    if (target.protocol == "s3") {
        // Without the program nothing can be deleted; the caller keeps the record.
        if (!find_aws_cli()) return fail(std::string(kAwsRequired));
        auto request = aws_request(target, {"s3", "rm", s3_object_url(target, archive_name)}, limits);
        if (!request) return fail(request.error());
        auto deleted = run_transfer(*request, "s3 delete", "s3 delete failed");
        if (!deleted && is_remote_missing_error(deleted.error())) return ok();
        return deleted;
    }
    if (target.protocol == "ftp" || target.protocol == "sftp") return delete_file_copy(target, archive_name, limits);
    return ok();
}

Status remove_unfinished_upload(const BackupTarget& target, std::string_view archive_name,
                                const BackupTransferLimits& limits) {
    if (target.protocol == "s3") {
        if (!find_aws_cli()) return fail(std::string(kAwsRequired));
        return abort_s3_multipart_uploads(target, archive_name, limits);
    }
    return delete_remote_backup_copy(target, backup_partial_name(archive_name), limits);
}

Result<std::optional<RemoteBackupCopy>> find_remote_backup_copy(const BackupTarget& target,
                                                                std::string_view archive_name,
                                                                const BackupTransferLimits& limits) {
    if (target.protocol == "s3") return find_s3_copy(target, archive_name, limits);
    if (target.protocol == "ftp" || target.protocol == "sftp") return find_file_copy(target, archive_name, limits);
    return std::optional<RemoteBackupCopy>();
}

}  // namespace castellavor
