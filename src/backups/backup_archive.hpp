#pragma once

#include "backups/backup_sources.hpp"
#include "storage/backup_tables.hpp"
#include "util/files.hpp"
#include "util/process.hpp"
#include "util/result.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace castellavor {

// "<data dir>/backups/archives", the data directory being the one that holds the state file
// ("./runtime" when the state path names no directory).
std::string backup_archive_directory(const std::string& state_path);

// The system's temporary directory, where a run works when the archive directory lies inside
// one of its chosen sources.
std::string backup_temporary_parent();

// One run's private space, removed with everything in it when the object goes. Archives may
// hold the database and system files, so every folder here is 0700.
//
// The run folder ("run-XXXXXX" in the archive directory) always exists, so that start-up finds
// what a crash left. The archive and the database copy are made in the work folder: the run
// folder itself, or, when a chosen source holds the archive directory, a folder
// "castellavor-backup-XXXXXX" in the temporary directory, whose path the run folder keeps in
// its file "work_dir". Only when both places lie inside chosen sources does the work stay in
// the run folder; the walk never enters it either way.
class BackupWorkspace {
public:
    static Result<BackupWorkspace> create(const std::string& archive_directory, const std::vector<std::string>& sources,
                                          const std::string& temporary_parent);

    const std::string& work_dir() const { return elsewhere_ ? elsewhere_->path() : run_.path(); }
    // The archive directory and the work folder, which no archive may hold.
    const std::vector<FileIdentity>& own_folders() const { return own_folders_; }

private:
    BackupWorkspace(TemporaryDirectory run, std::optional<TemporaryDirectory> elsewhere,
                    std::vector<FileIdentity> own_folders)
        : run_(std::move(run)), elsewhere_(std::move(elsewhere)), own_folders_(std::move(own_folders)) {}

    TemporaryDirectory run_;                      // goes last: it names the folder elsewhere
    std::optional<TemporaryDirectory> elsewhere_;
    std::vector<FileIdentity> own_folders_;
};

// Removes the run folders (and the work folders they name in the temporary directory) that a
// service which died during a run left behind. Returns how many run folders went.
Result<std::size_t> remove_leftover_backup_runs(const std::string& archive_directory,
                                                const std::string& temporary_parent);
// The same for the service whose state file is at `state_path`.
Result<std::size_t> remove_leftover_backup_runs(const std::string& state_path);

// The job's source paths, trimmed, blank ones dropped, each made absolute and normal; each must
// exist. Errors: "backup job does not have any source path", "backup source does not exist: <path>".
Result<std::vector<std::string>> backup_source_paths(const BackupJob& job);

// What a finished archive program left: the archive's size (0 when it cannot be read) and what
// it reported about files that changed while read, or could not be read.
struct BuiltArchive {
    std::uint64_t size_bytes = 0;
    std::vector<std::string> changed;
    std::vector<std::string> not_archived;
};

// The formats an archive is made in: "tar.gz", "tar.xz" and "zip". A job's form saves no other,
// and a run refuses one stored before that rule.
bool is_backup_compression_format(std::string_view format);

// The archive program runs of one archive, in order: tar takes everything in one run; zip
// appends in up to three (chosen links followed, the database copies from their folder, the
// rest with links kept as links).
std::vector<ProcessRequest> backup_archive_commands(const BackupJob& job, const std::string& archive_path,
                                                    const std::vector<ArchiveEntry>& entries,
                                                    const std::string& database_copies_dir);

// Where the consistent copy of the database entry `name` is made: below `database_copies_dir`,
// at the entry's own path (so zip, which names members by their path, names it alike).
std::string database_copy_path(const std::string& database_copies_dir, const std::string& name);

// Copies the database for every entry that names it, runs the archive program, and leaves the
// archive readable by its owner only. tar's "file changed as we read it" and files that went
// or could not be read are reported, not failures.
Result<BuiltArchive> build_backup_archive(const BackupJob& job, const std::string& archive_path,
                                          const ArchiveSelection& selection, const std::string& database_path,
                                          const std::string& work_dir);

}  // namespace castellavor
