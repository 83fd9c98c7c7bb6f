#include "app/self_update.hpp"

#include "app/install_layout.hpp"
#include "util/clock.hpp"
#include "util/files.hpp"
#include "util/process.hpp"
#include "util/service_urls.hpp"
#include "util/text.hpp"
#include "util/text_split.hpp"
#include "util/unique_fd.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <thread>

namespace castellavor {
namespace {

constexpr std::string_view kBundlePath = "/download/vantorel/vantorel-linux-amd64.zip";
constexpr std::string_view kChecksumPath = "/download/vantorel/sha256sums.txt";
constexpr std::string_view kHelperBundlePath = "/download/vantorel/vantorel-bpf-amd64.zip";
constexpr std::string_view kHelperBundleName = "vantorel-bpf-amd64.zip";
constexpr std::string_view kAlreadyRunning = "a self-update is already running";

// A program of the update that could not be started, or its outcome.
using Run = Result<ProcessOutcome>;

Run run_captured(std::string_view program, std::vector<std::string> args) {
    return run_process(ProcessRequest{std::string(program), std::move(args), std::nullopt, {}});
}

// curl refuses every protocol but HTTPS, also after a redirect. Its own messages go on to the
// caller's standard error, the only trace when the panel's thread drops the outcome.
Run download(std::string_view path, const std::string& target) {
    Run run = run_captured("curl", {"-fsSL", "--proto", "=https", "--proto-redir", "=https",
                                    service_url(OutsideService::Release, path), "-o", target});
    if (run && !run->stderr_bytes.empty()) std::cerr << run->stderr_bytes << std::flush;
    return run;
}

std::string first_word(std::string_view text) {
    const auto words = split_white_space(text);
    return words.empty() ? std::string() : std::string(words.front());
}

// The digest of the first line that has a word: the release bundle's.
std::optional<std::string> bundle_digest(std::string_view checksums) {
    for (std::string_view line : split_lines(checksums))
        if (std::string word = first_word(line); !word.empty()) return word;
    return std::nullopt;
}

std::optional<std::string> named_digest(std::string_view checksums, std::string_view file_name) {
    for (std::string_view line : split_lines(checksums)) {
        const auto words = split_white_space(line);
        if (words.size() < 2) continue;
        std::string_view name = words[1];
        if (name.starts_with('*')) name.remove_prefix(1);
        if (name == file_name) return std::string(words[0]);
    }
    return std::nullopt;
}

// The digest sha256sum computes; none when it cannot run or fails.
Result<std::optional<std::string>> computed_digest(const std::string& file) {
    Run run = run_captured("sha256sum", {file});
    if (!run) return fail(start_failure_cause("sha256sum", run.error()));
    if (!run->succeeded()) return std::optional<std::string>();
    return std::optional<std::string>(first_word(run->stdout_text()));
}

Run extract(const std::string& bundle, std::string_view entry) {
    return run_captured("unzip", {"-p", bundle, std::string(entry)});
}

// The mode a file created with 0666 gets: the process's file-creation mask read without
// changing it, since another thread may be creating files.
mode_t mode_after_umask(mode_t requested) {
    std::istringstream status(read_file("/proc/self/status").value_or(""));
    for (std::string line; std::getline(status, line);) {
        if (!line.starts_with("Umask:")) continue;
        unsigned mask = 0;
        std::istringstream(line.substr(6)) >> std::oct >> mask;
        return requested & ~static_cast<mode_t>(mask);
    }
    return requested & ~static_cast<mode_t>(022);
}

// A file written beside its target under an unguessable name, then renamed over the target, so
// the replacement is atomic and never crosses file systems. Each step has its own error prefix.
struct StagedReplacement {
    std::string target;
    std::string prefix;  // the staged file's name before its random part
    mode_t mode;
    std::string_view stage_error;
    std::string_view inspect_error;
    std::string_view mode_error;
    std::string_view replace_error;
};

Status replace_through_stage(const StagedReplacement& replacement, std::string_view contents) {
    const auto directory = parent_directory(replacement.target);
    std::string staged = join_path(directory.value_or("."), replacement.prefix + "XXXXXX");
    UniqueFd fd(::mkostemp(staged.data(), O_CLOEXEC));
    if (!fd.valid()) return fail(std::string(replacement.stage_error) + os_error_text(errno));
    auto abandon = [&](std::string_view prefix, int error) {
        ::unlink(staged.c_str());
        return fail(std::string(prefix) + os_error_text(error));
    };
    if (int error = write_whole_and_sync(fd.get(), contents, 0600)) return abandon(replacement.stage_error, error);
    struct stat info;
    if (::fstat(fd.get(), &info) != 0) return abandon(replacement.inspect_error, errno);
    if (::fchmod(fd.get(), replacement.mode) != 0) return abandon(replacement.mode_error, errno);
    if (::close(fd.release()) != 0) return abandon(replacement.stage_error, errno);
    if (::rename(staged.c_str(), replacement.target.c_str()) != 0) return abandon(replacement.replace_error, errno);
    return ok();
}

struct UpdateFiles {
    std::string bundle;
    std::string helper_bundle;
    std::string checksum;
};

// The downloads go into a directory of their own that only root can enter, so nobody can put a
// link or file of theirs in place of one of them.
Result<UpdateFiles> make_download_dir(const std::string& temp_dir) {
    std::string directory = join_path(temp_dir, "vantorel-update-XXXXXX");
    if (!::mkdtemp(directory.data())) return fail("failed to create update directory: " + os_error_text(errno));
    auto name = [&](std::string_view stem, std::string_view suffix) {
        return join_path(directory, std::string(stem) + std::to_string(unix_now()) + std::string(suffix));
    };
    UpdateFiles files;
    files.bundle = name("vantorel-update-", ".zip");
    files.helper_bundle = name("vantorel-bpf-update-", ".zip");
    files.checksum = name("vantorel-update-", ".sha256");
    return files;
}

Status download_or_fail(std::string_view path, const std::string& target, std::string_view start_error,
                        std::string_view exit_error) {
    Run run = download(path, target);
    if (!run) return fail(std::string(start_error) + start_failure_cause("curl", run.error()));
    if (!run->succeeded()) return fail(std::string(exit_error));
    return ok();
}

Result<std::string> verified_program(const UpdateFiles& files) {
    if (auto got = download_or_fail(kBundlePath, files.bundle, "failed to download update bundle: ",
                                    "curl could not download the update bundle");
        !got)
        return fail(got.error());
    if (auto got = download_or_fail(kChecksumPath, files.checksum, "failed to download update checksum: ",
                                    "curl could not download the update checksum");
        !got)
        return fail(got.error());
    auto checksums = read_file(files.checksum);
    if (!checksums) return fail("failed to read checksum file: " + checksums.error());
    if (!is_valid_utf8(*checksums)) return fail("failed to read checksum file: stream did not contain valid UTF-8");
    const auto expected = bundle_digest(*checksums);
    if (!expected) return fail("checksum file did not contain a SHA-256 value");
    auto computed = computed_digest(files.bundle);
    if (!computed) return fail("failed to compute update checksum: " + computed.error());
    if (!*computed) return fail("sha256sum could not verify the update bundle");
    if (**computed != *expected) return fail("update bundle checksum mismatch");
    Run program = extract(files.bundle, "vantorel");
    if (!program) return fail("failed to extract updated binary: " + start_failure_cause("unzip", program.error()));
    if (!program->succeeded()) return fail("unzip could not extract the update bundle: " + program->stderr_trimmed());
    return std::move(program->stdout_bytes);
}

// The helper and the XDP object; a bundle that is missing, does not verify or lacks an entry
// leaves the installed ones as they are.
Status install_helper(const UpdateFiles& files, const InstallPaths& paths) {
    Run got = download(kHelperBundlePath, files.helper_bundle);
    if (!got) return fail("failed to download helper bundle: " + start_failure_cause("curl", got.error()));
    if (!got->succeeded()) return ok();
    const auto expected = named_digest(read_file(files.checksum).value_or(""), kHelperBundleName);
    auto computed = computed_digest(files.helper_bundle);
    if (!expected || !computed || !*computed || **computed != *expected) return ok();

    Run helper = extract(files.helper_bundle, "vantorel-bpf");
    if (!helper) return fail("failed to extract helper binary: " + start_failure_cause("unzip", helper.error()));
    if (!helper->succeeded()) return ok();
    if (auto replaced = replace_through_stage(
            {join_path(paths.program_dir, "vantorel-bpf"), "vantorel-bpf-update-", 0700,
             "failed to stage helper binary: ", "failed to inspect staged helper binary: ",
             "failed to set helper permissions: ", "failed to replace helper binary: "},
            helper->stdout_bytes);
        !replaced)
        return replaced;

    Run object = extract(files.helper_bundle, "xdp_ingress.o");
    if (!object) return fail("failed to extract XDP object: " + start_failure_cause("unzip", object.error()));
    if (!object->succeeded()) return ok();
    const std::string bpf_dir = join_path(paths.install_root, "bpf");
    std::error_code error;
    std::filesystem::create_directories(bpf_dir, error);
    if (error) return fail("failed to create BPF dir: " + os_error_text(error.value()));
    return replace_through_stage({join_path(bpf_dir, "xdp_ingress.o"), "vantorel-xdp-update-", mode_after_umask(0666),
                                  "failed to stage XDP object: ", "failed to stage XDP object: ",
                                  "failed to stage XDP object: ", "failed to replace XDP object: "},
                                 object->stdout_bytes);
}

Result<InstallPaths> derive_paths(const SelfUpdateLayout& layout) {
    if (!layout.program_file) return fail(layout.program_file.error());
    const auto paths = install_paths_of(*layout.program_file);
    if (!paths) return fail("failed to derive install root");
    return *paths;
}

// The update's claim: a lock on the program directory, held until the update ends. The lock
// belongs to this open descriptor, so it also keeps out a second update in the same process.
Result<UniqueFd> claim_update(const InstallPaths& paths) {
    UniqueFd directory(::open(paths.program_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!directory.valid()) return fail("failed to lock the program directory: " + os_error_text(errno));
    if (::flock(directory.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) return fail(std::string(kAlreadyRunning));
        return fail("failed to lock the program directory: " + os_error_text(errno));
    }
    return directory;
}

// Steps after the claim; nothing outside the download directory changes before the rename.
Status run_claimed_update(const SelfUpdateLayout& layout, const InstallPaths& paths) {
    auto files = make_download_dir(layout.temp_dir);
    if (!files) return fail(files.error());
    auto program = verified_program(*files);
    if (!program) return fail(program.error());
    if (auto replaced = replace_through_stage({paths.program_file, "vantorel-update-", 0755,
                                               "failed to stage updated binary: ", "failed to inspect staged binary: ",
                                               "failed to set binary permissions: ", "failed to replace current binary: "},
                                              *program);
        !replaced)
        return replaced;
    if (auto helper = install_helper(*files, paths); !helper) return helper;
    return restart_service(layout.unit_files);
}

}  // namespace

SelfUpdateLayout host_self_update_layout() {
    return SelfUpdateLayout{locate_running_program(), system_temp_dir(), service_unit_files()};
}

Status run_self_update(const SelfUpdateLayout& layout) {
    auto paths = derive_paths(layout);
    if (!paths) return fail(paths.error());
    auto claim = claim_update(*paths);
    if (!claim) return fail(claim.error());
    return run_claimed_update(layout, *paths);
}

Status run_self_update() { return run_self_update(host_self_update_layout()); }

Status start_self_update(const SelfUpdateLayout& layout, std::chrono::milliseconds delay) {
    auto paths = derive_paths(layout);
    if (!paths) return fail(paths.error());
    auto claim = claim_update(*paths);
    if (!claim) return fail(claim.error());
    try {
        std::thread([layout, paths = *paths, claim = std::move(*claim), delay]() {
            std::this_thread::sleep_for(delay);
            if (auto updated = run_claimed_update(layout, paths); !updated)
                std::cerr << "self-update error: " << updated.error() << std::endl;
        }).detach();
    } catch (const std::system_error& error) {
        return fail(std::string("failed to start self-update thread: ") + error.what());
    }
    return ok();
}

Status start_self_update() { return start_self_update(host_self_update_layout()); }

}  // namespace castellavor
