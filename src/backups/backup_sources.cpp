/*
 * Turns the chosen source paths into an ordered list of archive entries, with a second list for
 * what was found but could not go in. Sources are taken one after another: `visit` classifies a
 * single path, `open` reads a directory's names onto a stack, and `run` drains that stack before
 * the next source starts. The names already taken are shared between sources, so the first source
 * to reach a path decides its entry. Folders and the database are recognised by device and inode,
 * not by path text.
 */
#include "backups/backup_sources.hpp"

#include "util/process.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <unordered_set>

namespace castellavor {
namespace {

FileIdentity identity_from(const struct stat& info) { return FileIdentity{info.st_dev, info.st_ino}; }

bool holds(const std::vector<FileIdentity>& identities, const FileIdentity& identity) {
    return std::ranges::find(identities, identity) != identities.end();
}

std::string child_path(const std::string& directory, const std::string& name) {
    return directory == "/" ? "/" + name : directory + "/" + name;
}

// A directory whose names are being visited.
struct OpenDirectory {
    std::string path;
    FileIdentity identity;
    std::vector<std::string> names;
    std::size_t next = 0;
};

// Depth-first with an explicit stack: a deep tree costs memory, never the thread's stack.
class SelectionWalk {
public:
    explicit SelectionWalk(const ArchiveSelectionRules& rules) : rules_(rules) {}

    ArchiveSelection run(const std::vector<std::string>& sources) {
        for (const std::string& source : sources) {
            visit(source, true);
            while (!open_.empty()) {
                // Valid only until `visit` pushes a folder, which may reallocate `open_`; the
                // child path is built and `next` advanced before that, and `top` is not used
                // afterwards.
                OpenDirectory& top = open_.back();
                if (top.next == top.names.size()) {
                    // A folder leaves the stack only after all below it was visited, so `open_` is
                    // always the chain of folders above the current entry.
                    open_.pop_back();
                    continue;
                }
                visit(child_path(top.path, top.names[top.next++]), false);
            }
        }
        return std::move(selection_);
    }

private:
    void skip(const std::string& path, const std::string& why) { selection_.skipped.push_back(path + ": " + why); }

    // Whether `path` is one of the files beside the node's database, whatever its identity now.
    bool is_database_companion(const std::string& path, bool chosen) const {
        const std::string_view name = std::string_view(path).substr(path.rfind('/') + 1);
        if (!rules_.database_folder || std::ranges::find(rules_.database_companion_names, name) ==
                                             rules_.database_companion_names.end())
            return false;
        // A walked entry's folder is the one open above it; a chosen path's is looked up.
        const std::optional<FileIdentity> folder =
            chosen ? identity_of_parent(path) : std::optional<FileIdentity>(open_.back().identity);
        // An unreadable parent has no identity and so never matches: the path is then treated as
        // an ordinary one.
        return folder == rules_.database_folder;
    }

    void visit(const std::string& path, bool chosen) {
        // Comes before `lstat`, so a companion file that has just vanished is not reported as
        // skipped.
        if (is_database_companion(path, chosen)) return;
        struct stat info{};
        if (::lstat(path.c_str(), &info) != 0) return skip(path, os_error_text(errno));  // gone since listed
        ArchiveEntryKind kind = ArchiveEntryKind::as_found;
        if (chosen && S_ISLNK(info.st_mode)) {
            // Overwrites `info` with the link's destination, so the checks below judge that; a
            // dangling link ends up in `skipped`.
            if (::stat(path.c_str(), &info) != 0) return skip(path, os_error_text(errno));
            kind = ArchiveEntryKind::followed_link;
        }
        const FileIdentity identity = identity_from(info);
        if (S_ISSOCK(info.st_mode) || holds(rules_.excluded, identity)) return;
        if (S_ISREG(info.st_mode) && rules_.database == identity) kind = ArchiveEntryKind::database_copy;
        if (!taken_.insert(path).second) return;  // an earlier source already holds it, with all below
        selection_.entries.push_back(ArchiveEntry{path, kind});
        if (S_ISDIR(info.st_mode)) open(path, identity);
    }

    // The folder's own entry is already listed, so a failure here loses only its contents, never
    // the folder.
    void open(const std::string& path, const FileIdentity& identity) {
        // Only a mount of a folder inside itself leads back up; links below a source are not followed.
        if (std::ranges::any_of(open_, [&](const OpenDirectory& d) { return d.identity == identity; }))
            return skip(path, "the folder is already being archived above it");
        DIR* directory = ::opendir(path.c_str());
        if (!directory) return skip(path, os_error_text(errno));
        OpenDirectory listed{path, identity, {}, 0};
        // `readdir` returns null both at the end and on an error; only `errno` tells them apart.
        errno = 0;
        while (const dirent* entry = ::readdir(directory)) {
            const std::string_view name = entry->d_name;
            if (name == "." || name == "..") continue;
            if (name.starts_with('.') && !rules_.include_hidden) continue;
            listed.names.emplace_back(name);
        }
        // Saved first because `closedir` may change `errno`. Names read before an error are still
        // walked.
        const int read_error = errno;
        ::closedir(directory);
        if (read_error != 0) skip(path, os_error_text(read_error));
        std::ranges::sort(listed.names);
        open_.push_back(std::move(listed));
    }

    // Held by reference: the rules must outlive the walk.
    const ArchiveSelectionRules& rules_;
    ArchiveSelection selection_;
    std::unordered_set<std::string> taken_;
    std::vector<OpenDirectory> open_;
};

}  // namespace

std::optional<FileIdentity> identity_of(const std::string& path) {
    struct stat info{};
    if (::stat(path.c_str(), &info) != 0) return std::nullopt;
    return identity_from(info);
}

std::optional<FileIdentity> identity_of_parent(const std::string& path) {
    const std::filesystem::path parent = std::filesystem::path(path).parent_path();
    return identity_of(parent.empty() ? "." : parent.string());
}

std::string normal_source_path(const std::string& path) {
    std::error_code error;
    std::filesystem::path absolute = std::filesystem::absolute(path, error);
    if (error) absolute = path;
    // Works on text alone: "/srv/./a//b/../" becomes "/srv/a/", then "/srv/a"; links are not
    // resolved.
    std::string normal = absolute.lexically_normal().string();
    while (normal.size() > 1 && normal.ends_with('/')) normal.pop_back();
    return normal;
}

ArchiveSelection select_archive_entries(const std::vector<std::string>& sources, const ArchiveSelectionRules& rules) {
    return SelectionWalk(rules).run(sources);
}

bool path_lies_within(const std::string& path, const std::string& folder) {
    std::error_code error;
    const std::filesystem::path inner = std::filesystem::weakly_canonical(path, error);
    if (error) return false;
    const std::filesystem::path outer = std::filesystem::weakly_canonical(folder, error);
    if (error) return false;
    const std::filesystem::path relative = inner.lexically_relative(outer);
    // Compared by component: within "/srv", "/srv/a" gives "a" and "/srv" itself ".", both
    // accepted, while "/srv2" gives "../srv2" and is refused.
    return !relative.empty() && *relative.begin() != "..";
}

}  // namespace castellavor
