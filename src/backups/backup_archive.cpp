#include "backups/backup_archive.hpp"

#include "util/files.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>

namespace castellavor {
namespace {

constexpr std::string_view kRunPrefix = "run-";
constexpr std::string_view kElsewherePrefix = "castellavor-backup-";
constexpr std::string_view kWorkDirMarker = "work_dir";

std::string base_name(const std::string& path) { return std::filesystem::path(path).filename().string(); }

bool is_real_directory(const std::string& path) {
    struct stat info{};
    return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

Result<TemporaryDirectory> make_private_folder(const std::string& parent, std::string_view prefix) {
    return TemporaryDirectory::create(join_path(parent, std::string(prefix) + "XXXXXX"));
}

// ---- tar

// A text as a GNU basic regular expression that matches only itself; "," is the delimiter.
std::string literal_pattern(std::string_view text) {
    std::string pattern;
    for (char c : text) {
        if (std::string_view("\\.[]*^$,").contains(c)) pattern += '\\';
        pattern += c;
    }
    return pattern;
}

// A text as the replacement part of a substitution: "\", "&" and the delimiter are escaped.
std::string literal_replacement(std::string_view text) {
    std::string replacement;
    for (char c : text) {
        if (c == '\\' || c == '&' || c == ',') replacement += '\\';
        replacement += c;
    }
    return replacement;
}

// Renames the member that tar reads as `listed` to `name`; symbolic link targets are left alone.
std::string rename_member(const std::string& listed, const std::string& name) {
    return "--transform=s,^" + literal_pattern(listed) + "$," + literal_replacement(name) + ",S";
}

// How tar is told to read an entry, and under which name to store it. tar's --dereference
// would follow every link below the chosen paths too, so a chosen link is listed by a path
// that resolves to what it points to and renamed back: "<link>/." for a folder, and for a file
// the target's real path spelled with "/./" (which no normal path holds; one more "./" for
// each further link, so no two such spellings meet).
std::string tar_listed_path(const ArchiveEntry& entry, const std::string& copies_dir, std::size_t& followed_files) {
    if (entry.kind == ArchiveEntryKind::database_copy) return database_copy_path(copies_dir, entry.name);
    if (entry.kind != ArchiveEntryKind::followed_link) return entry.name;
    struct stat info{};
    if (::stat(entry.name.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return entry.name == "/" ? "/." : entry.name + "/.";
    char resolved[PATH_MAX];
    if (!::realpath(entry.name.c_str(), resolved)) return entry.name;  // gone: tar reports it
    const std::filesystem::path target(resolved);
    std::string dots;
    for (std::size_t i = 0; i <= followed_files; ++i) dots += "./";
    ++followed_files;
    const std::string parent = target.parent_path().string();
    return (parent == "/" ? "/" : parent + "/") + dots + target.filename().string();
}

ProcessRequest tar_command(const BackupJob& job, const std::string& archive_path,
                           const std::vector<ArchiveEntry>& entries, const std::string& copies_dir) {
    ProcessRequest request;
    request.program = "tar";
    // A file that went or cannot be read between the walk and tar is reported, not fatal. Every
    // file is stored whole, never as a hard link to a member stored earlier (as the same file
    // reached through a chosen link and its chosen target would be), so that each chosen source
    // extracts on its own.
    request.args = {job.compression_format == "tar.xz" ? "-cJf" : "-czf", archive_path, "--absolute-names",
                    "--no-recursion", "--ignore-failed-read", "--hard-dereference", "--null", "--verbatim-files-from"};
    std::string names;
    std::size_t followed_files = 0;
    for (const ArchiveEntry& entry : entries) {
        const std::string listed = tar_listed_path(entry, copies_dir, followed_files);
        if (listed != entry.name) request.args.push_back(rename_member(listed, entry.name));
        names += listed;
        names.push_back('\0');
    }
    request.args.push_back("--files-from=-");
    request.stdin_text = std::move(names);
    return request;
}

// ---- zip

// zip names a member by its path without the leading "/".
std::string zip_member_name(const std::string& name) {
    const std::size_t first = name.find_first_not_of('/');
    return first == std::string::npos ? std::string() : name.substr(first);
}

ProcessRequest zip_pass(const std::string& archive_path, bool keep_links, std::string names, std::string working_dir = {}) {
    ProcessRequest request;
    request.program = "zip";
    // -nw: names are names, not patterns; -@: they come one a line on standard input.
    request.args = {"-nw"};
    if (keep_links) request.args.push_back("-y");
    request.args.insert(request.args.end(), {archive_path, "-@"});
    request.stdin_text = std::move(names);
    request.working_dir = std::move(working_dir);
    return request;
}

std::vector<ProcessRequest> zip_commands(const std::string& archive_path, const std::vector<ArchiveEntry>& entries,
                                         const std::string& copies_dir) {
    std::string followed, copies, rest;
    for (const ArchiveEntry& entry : entries) {
        const std::string member = zip_member_name(entry.name);
        if (member.empty()) continue;  // "/" itself has no member of its own in a zip
        switch (entry.kind) {
            case ArchiveEntryKind::followed_link: followed += entry.name + "\n"; break;
            case ArchiveEntryKind::database_copy: copies += member + "\n"; break;
            case ArchiveEntryKind::as_found: rest += entry.name + "\n"; break;
        }
    }
    // Each later pass rewrites the archive made so far, so the large pass comes last.
    std::vector<ProcessRequest> passes;
    if (!followed.empty()) passes.push_back(zip_pass(archive_path, false, std::move(followed)));
    if (!copies.empty()) passes.push_back(zip_pass(archive_path, true, std::move(copies), copies_dir));
    if (!rest.empty()) passes.push_back(zip_pass(archive_path, true, std::move(rest)));
    return passes;
}

// ---- what the programs said

struct ProgramReport {
    std::vector<std::string> changed;
    std::vector<std::string> not_archived;
};

// tar's lines: "tar: <name>: file changed as we read it" and, with --ignore-failed-read,
// "tar: <name>: Warning: Cannot ..." for what went or cannot be read.
void read_tar_report(std::string_view text, ProgramReport& report) {
    constexpr std::string_view kChanged = ": file changed as we read it";
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = trim(text.substr(start, end - start));
        start = end + 1;
        if (line.starts_with("tar: ")) line.remove_prefix(5);
        if (line.empty() || line.starts_with("Removing leading")) continue;
        if (line.ends_with(kChanged)) report.changed.emplace_back(line.substr(0, line.size() - kChanged.size()));
        else report.not_archived.emplace_back(line);
    }
}

// zip writes its warnings among its progress lines on standard output:
// "zip warning:  file size changed while zipping <name>", "zip warning: name not matched: <name>".
class ZipReportReader {
public:
    explicit ZipReportReader(ProgramReport& report) : report_(report) {}

    void take(std::string_view piece) {
        pending_ += piece;
        std::size_t end;
        while ((end = pending_.find('\n')) != std::string::npos) {
            line(std::string_view(pending_).substr(0, end));
            pending_.erase(0, end + 1);
        }
        if (pending_.size() > 65536) pending_.clear();  // a progress line this long says nothing we need
    }
    void finish() { line(pending_); }

private:
    void line(std::string_view text) {
        constexpr std::string_view kWarning = "zip warning:";
        constexpr std::string_view kChanged = "file size changed while zipping ";
        const std::size_t at = text.find(kWarning);
        if (at == std::string_view::npos) return;
        const std::string_view warning = trim(text.substr(at + kWarning.size()));
        if (warning.starts_with(kChanged)) report_.changed.emplace_back(warning.substr(kChanged.size()));
        else report_.not_archived.emplace_back(warning);
    }

    ProgramReport& report_;
    std::string pending_;
};

Status run_archive_program(const ProcessRequest& request, ProgramReport& report) {
    ZipReportReader zip_report(report);
    // zip names every file it adds; only its warnings are kept.
    auto outcome = run_process_streaming(request, [&](std::string_view piece) { zip_report.take(piece); });
    if (!outcome) return fail("failed to build backup archive: " + start_failure_cause(request.program, outcome.error()));
    zip_report.finish();
    // tar's status 1 means some file changed while it was read; the archive is whole.
    const bool tar_warned = request.program == "tar" && outcome->exited_normally && outcome->exit_code == 1;
    if (!outcome->succeeded() && !tar_warned) {
        std::string error = outcome->stderr_trimmed();
        if (error.empty()) error = "backup archive command exited with status " + wait_status_text(outcome->wait_status);
        return fail(error);
    }
    if (request.program == "tar") read_tar_report(outcome->stderr_bytes, report);
    return ok();
}

// One consistent copy per database entry, made by sqlite3 itself while the node goes on writing.
Status copy_database_entries(const std::vector<ArchiveEntry>& entries, const std::string& database_path,
                             const std::string& copies_dir) {
    for (const ArchiveEntry& entry : entries) {
        if (entry.kind != ArchiveEntryKind::database_copy) continue;
        const std::string copy = database_copy_path(copies_dir, entry.name);
        const std::string failure = "failed to copy the node's database for the backup: ";
        if (auto made = ensure_dir(std::filesystem::path(copy).parent_path().string(), 0700); !made)
            return fail(failure + made.error());
        if (auto copied = copy_database(database_path, copy); !copied) return fail(failure + copied.error());
        ::chmod(copy.c_str(), 0600);
    }
    return ok();
}

}  // namespace

std::string backup_archive_directory(const std::string& state_path) {
    const std::string data_dir = parent_directory(state_path).value_or("./runtime");
    return join_path(join_path(data_dir, "backups"), "archives");
}

std::string backup_temporary_parent() {
    std::error_code error;
    const std::filesystem::path parent = std::filesystem::temp_directory_path(error);
    return error ? "/tmp" : parent.string();
}

Result<BackupWorkspace> BackupWorkspace::create(const std::string& archive_directory,
                                                const std::vector<std::string>& sources,
                                                const std::string& temporary_parent) {
    const std::string failure = "failed to create backup archive directory: ";
    if (auto made = ensure_dir(archive_directory, 0700); !made) return fail(failure + made.error());
    // An older directory may have been made with a wider mode.
    if (::chmod(archive_directory.c_str(), 0700) != 0) return fail(failure + archive_directory + ": " + os_error_text(errno));
    auto run = make_private_folder(archive_directory, kRunPrefix);
    if (!run) return fail(failure + join_path(archive_directory, std::string(kRunPrefix) + "XXXXXX") + ": " + run.error());

    auto inside_a_source = [&](const std::string& path) {
        return std::ranges::any_of(sources, [&](const std::string& source) { return path_lies_within(path, source); });
    };
    std::optional<TemporaryDirectory> elsewhere;
    if (inside_a_source(archive_directory) && !inside_a_source(temporary_parent)) {
        auto made = make_private_folder(temporary_parent, kElsewherePrefix);
        if (!made) return fail(failure + join_path(temporary_parent, std::string(kElsewherePrefix) + "XXXXXX") + ": " + made.error());
        elsewhere.emplace(std::move(*made));
        // Written before any work happens there, so start-up can always find it.
        if (auto noted = write_new_private_file(join_path(run->path(), kWorkDirMarker), elsewhere->path()); !noted)
            return fail(failure + noted.error());
    }
    std::vector<FileIdentity> own;
    for (const std::string& folder : {archive_directory, elsewhere ? elsewhere->path() : run->path()})
        if (auto identity = identity_of(folder)) own.push_back(*identity);
    return BackupWorkspace(std::move(*run), std::move(elsewhere), std::move(own));
}

Result<std::size_t> remove_leftover_backup_runs(const std::string& archive_directory,
                                                const std::string& temporary_parent) {
    std::error_code error;
    std::filesystem::directory_iterator listing(archive_directory, error);
    if (error == std::errc::no_such_file_or_directory) return std::size_t{0};
    if (error) return fail(archive_directory + ": " + error.message());
    const std::filesystem::path temporary = std::filesystem::path(normal_source_path(temporary_parent));
    std::size_t removed = 0;
    for (const auto& entry : listing) {
        const std::string run = entry.path().string();
        if (!base_name(run).starts_with(kRunPrefix) || !is_real_directory(run)) continue;
        // Only a folder of ours, straight inside the temporary directory, is removed from there.
        if (auto named = read_file(join_path(run, kWorkDirMarker))) {
            const std::filesystem::path elsewhere(*named);
            if (elsewhere.parent_path() == temporary && elsewhere.filename().string().starts_with(kElsewherePrefix) &&
                is_real_directory(elsewhere.string()))
                std::filesystem::remove_all(elsewhere, error);
        }
        std::filesystem::remove_all(run, error);
        if (error) return fail(run + ": " + error.message());
        ++removed;
    }
    return removed;
}

Result<std::size_t> remove_leftover_backup_runs(const std::string& state_path) {
    return remove_leftover_backup_runs(backup_archive_directory(state_path), backup_temporary_parent());
}

Result<std::vector<std::string>> backup_source_paths(const BackupJob& job) {
    std::vector<std::string> sources;
    for (const std::string& path : job.source_paths)
        if (!is_blank(path)) sources.emplace_back(trim(path));
    if (sources.empty()) return fail("backup job does not have any source path");
    for (std::string& source : sources) {
        struct stat info{};
        if (::stat(source.c_str(), &info) != 0) return fail("backup source does not exist: " + source);
        source = normal_source_path(source);
    }
    return sources;
}

std::string database_copy_path(const std::string& database_copies_dir, const std::string& name) {
    return join_path(database_copies_dir, zip_member_name(name));
}

std::vector<ProcessRequest> backup_archive_commands(const BackupJob& job, const std::string& archive_path,
                                                    const std::vector<ArchiveEntry>& entries,
                                                    const std::string& database_copies_dir) {
    if (job.compression_format == "zip") return zip_commands(archive_path, entries, database_copies_dir);
    return {tar_command(job, archive_path, entries, database_copies_dir)};
}

bool is_backup_compression_format(std::string_view format) {
    return format == "tar.gz" || format == "tar.xz" || format == "zip";
}

Result<BuiltArchive> build_backup_archive(const BackupJob& job, const std::string& archive_path,
                                          const ArchiveSelection& selection, const std::string& database_path,
                                          const std::string& work_dir) {
    ProgramReport report;
    std::vector<ArchiveEntry> entries = selection.entries;
    // zip reads its names one a line.
    if (job.compression_format == "zip")
        std::erase_if(entries, [&](const ArchiveEntry& entry) {
            if (!entry.name.contains('\n')) return false;
            report.not_archived.push_back(entry.name + ": a zip archive cannot name it (a line feed in the name)");
            return true;
        });
    if (entries.empty()) return fail("backup sources hold nothing to archive");
    const std::string copies_dir = join_path(work_dir, "database");
    if (auto copied = copy_database_entries(entries, database_path, copies_dir); !copied) return fail(copied.error());
    for (const ProcessRequest& request : backup_archive_commands(job, archive_path, entries, copies_dir))
        if (auto ran = run_archive_program(request, report); !ran) return fail(ran.error());
    ::chmod(archive_path.c_str(), 0600);
    BuiltArchive built{0, std::move(report.changed), std::move(report.not_archived)};
    struct stat info{};
    if (::stat(archive_path.c_str(), &info) == 0) built.size_bytes = static_cast<std::uint64_t>(info.st_size);
    return built;
}

}  // namespace castellavor
