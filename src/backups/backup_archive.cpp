#include "backups/backup_archive.hpp"

#include "app/install_layout.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

#include <sys/stat.h>

#include <cerrno>

namespace castellavor {
namespace {

std::string as_operand(const std::string& path) { return path.starts_with("-") ? "./" + path : path; }

}  // namespace

std::string backup_archive_directory(const std::string& state_path) {
    const std::string data_dir = parent_directory(state_path).value_or("./runtime");
    return join_path(join_path(data_dir, "backups"), "archives");
}

Result<TemporaryDirectory> create_backup_run_directory(const std::string& archive_directory) {
    const std::string failure = "failed to create backup archive directory: ";
    if (auto made = ensure_dir(archive_directory, 0700); !made) return fail(failure + made.error());
    // An older directory may have been made with a wider mode.
    if (::chmod(archive_directory.c_str(), 0700) != 0) return fail(failure + archive_directory + ": " + os_error_text(errno));
    const std::string pattern = join_path(archive_directory, "run-XXXXXX");
    auto made = TemporaryDirectory::create(pattern);
    if (!made) return fail(failure + pattern + ": " + made.error());
    return made;
}

Result<std::vector<std::string>> backup_source_paths(const BackupJob& job) {
    std::vector<std::string> sources;
    for (const std::string& path : job.source_paths)
        if (!is_blank(path)) sources.emplace_back(trim(path));
    if (sources.empty()) return fail("backup job does not have any source path");
    for (const std::string& source : sources) {
        struct stat info{};
        if (::stat(source.c_str(), &info) != 0) return fail("backup source does not exist: " + source);
    }
    return sources;
}

ProcessRequest backup_archive_command(const BackupJob& job, const std::string& archive_path,
                                      const std::vector<std::string>& sources) {
    ProcessRequest request;
    if (job.compression_format == "zip") {
        request.program = "zip";
        request.args = {"-r", as_operand(archive_path)};
        for (const std::string& source : sources) request.args.push_back(as_operand(source));
        if (!job.include_hidden) request.args.insert(request.args.end(), {"-x", "*/.*", ".*"});
        return request;
    }
    request.program = "tar";
    request.args = {job.compression_format == "tar.xz" ? "-cJf" : "-czf", archive_path, "--absolute-names"};
    if (!job.include_hidden) request.args.insert(request.args.end(), {"--exclude=.git", "--exclude=*/.*", "--exclude=.*"});
    for (const std::string& source : sources) request.args.push_back(as_operand(source));
    return request;
}

Result<std::uint64_t> build_backup_archive(const BackupJob& job, const std::string& archive_path,
                                           const std::vector<std::string>& sources) {
    const ProcessRequest request = backup_archive_command(job, archive_path, sources);
    // zip names every file it adds; nothing of standard output is used.
    auto outcome = run_process_streaming(request, [](std::string_view) {});
    if (!outcome) return fail("failed to build backup archive: " + start_failure_cause(request.program, outcome.error()));
    if (!outcome->succeeded()) {
        std::string error = outcome->stderr_trimmed();
        if (error.empty()) error = "backup archive command exited with status " + wait_status_text(outcome->wait_status);
        return fail(error);
    }
    ::chmod(archive_path.c_str(), 0600);
    struct stat info{};
    if (::stat(archive_path.c_str(), &info) != 0) return std::uint64_t{0};
    return static_cast<std::uint64_t>(info.st_size);
}

}  // namespace castellavor
