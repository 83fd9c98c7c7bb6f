#include "app/self_update.hpp"

#include "app/install_layout.hpp"
#include "app/run_dir_claims.hpp"
#include "probes/curl_output.hpp"
#include "storage/self_update_record.hpp"
#include "util/clock.hpp"
#include "util/files.hpp"
#include "util/process.hpp"
#include "util/service_urls.hpp"
#include "util/text.hpp"
#include "util/text_split.hpp"
#include "util/unique_fd.hpp"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <functional>
#include <filesystem>
#include <iostream>
#include <optional>
#include <sstream>
#include <thread>
#include <utility>

namespace castellavor {
namespace {

constexpr std::string_view kBundlePath = "/download/vantorel/vantorel-linux-amd64.zip";
constexpr std::string_view kChecksumPath = "/download/vantorel/sha256sums.txt";
constexpr std::string_view kHelperBundlePath = "/download/vantorel/vantorel-bpf-amd64.zip";
constexpr std::string_view kHelperBundleName = "vantorel-bpf-amd64.zip";
constexpr std::string_view kAlreadyRunning = "a self-update is already running";

// A checksum file names two bundles in a line each.
constexpr std::size_t kChecksumLimit = 64 * 1024;

// A program of the update that could not be started, or its outcome.
using Run = Result<ProcessOutcome>;

bool write_piece(int fd, std::string_view piece) {
    while (!piece.empty()) {
        const ssize_t written = ::write(fd, piece.data(), piece.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        piece.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

// A download that cannot start is an error; one that curl failed, or that passed its ceiling,
// is a run that did not succeed (`too_large` tells the second).
struct Download {
    Run run;
    bool too_large = false;
};

// curl refuses every protocol but HTTPS, also after a redirect, and the answer goes into the
// new file as it arrives, never more than `limit` bytes of it. curl's own messages go on to the
// caller's standard error, the only trace when the panel's thread drops the outcome.
// curl keeps its own time limits; the runner ends it a little after the total one in case it
// does not.
Download download(std::string_view path, const std::string& target, std::size_t limit,
                  const DownloadTimeLimits& time_limits) {
    UniqueFd file(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!file.valid()) return {fail("failed to execute curl: " + os_error_text(errno))};
    const std::string url = service_url(OutsideService::Release, path);
    auto capped = run_curl_capped(
        curl_process_request({"-fsSL", "--proto", "=https", "--proto-redir", "=https", "--connect-timeout",
                              std::to_string(time_limits.connect.count()), "--max-time",
                              std::to_string(time_limits.total.count()), "--speed-limit",
                              std::to_string(time_limits.low_speed_bytes), "--speed-time",
                              std::to_string(time_limits.low_speed_time.count())},
                             curl_config_line("url", url)),
        limit, time_limits.total + std::chrono::seconds(5),
        [&](std::string_view piece) { return write_piece(file.get(), piece); });
    if (!capped) return {fail(capped.error())};
    if (!capped->outcome.stderr_bytes.empty()) std::cerr << capped->outcome.stderr_bytes << std::flush;
    if (capped->too_large) std::cerr << answer_too_large_text(url, limit) << "\n" << std::flush;
    return {std::move(capped->outcome), capped->too_large};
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
    Run run = run_program_outcome("sha256sum", {file});
    if (!run) return fail(start_failure_cause("sha256sum", run.error()));
    if (!run->succeeded()) return std::optional<std::string>();
    return std::optional<std::string>(first_word(run->stdout_text()));
}

// The entry's bytes, kept up to `limit`; a larger entry ends unzip and comes back as a failed
// run whose standard error says so.
Run extract(const std::string& bundle, std::string_view entry, std::size_t limit) {
    std::string kept;
    bool too_large = false;
    Run run = run_process_watched(ProcessRequest{"unzip", {"-p", bundle, std::string(entry)}, std::nullopt, {}},
                                  [&](std::string_view piece) {
                                      too_large = piece.size() > limit - kept.size();
                                      if (!too_large) kept.append(piece);
                                      return !too_large;
                                  },
                                  WatchLimits{std::chrono::milliseconds(0), 64 * 1024});
    if (!run) return run;
    run->stdout_bytes = std::move(kept);
    if (too_large) run->stderr_bytes = answer_too_large_text(entry, limit);
    return run;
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

// Tried on the staged file before it replaces the target; an error keeps the target as it was.
using StagedCheck = std::function<Status(const std::string& staged)>;

Status replace_through_stage(const StagedReplacement& replacement, std::string_view contents,
                             const StagedCheck& check_staged = {}) {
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
    if (check_staged) {
        if (auto checked = check_staged(staged); !checked) {
            ::unlink(staged.c_str());
            return checked;
        }
    }
    if (::rename(staged.c_str(), replacement.target.c_str()) != 0) return abandon(replacement.replace_error, errno);
    return ok();
}

// The ELF identity of the programs this build runs as: class, byte order and machine.
constexpr unsigned char kOwnElfClass = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;
constexpr unsigned char kOwnElfData = std::endian::native == std::endian::little ? ELFDATA2LSB : ELFDATA2MSB;
#if defined(__x86_64__)
constexpr uint16_t kOwnElfMachine = EM_X86_64;
#elif defined(__aarch64__)
constexpr uint16_t kOwnElfMachine = EM_AARCH64;
#elif defined(__i386__)
constexpr uint16_t kOwnElfMachine = EM_386;
#elif defined(__arm__)
constexpr uint16_t kOwnElfMachine = EM_ARM;
#elif defined(__riscv)
constexpr uint16_t kOwnElfMachine = EM_RISCV;
#else
#error "unknown machine: name its ELF machine number here"
#endif

// The ELF machine number of an object file in this machine's byte order; none when it is too
// short or no ELF file.
std::optional<uint16_t> elf_machine(std::string_view bytes) {
    if (bytes.size() < EI_NIDENT + 4 || !bytes.starts_with(ELFMAG)) return std::nullopt;
    uint16_t machine = 0;
    std::memcpy(&machine, bytes.data() + EI_NIDENT + 2, sizeof machine);  // e_machine, after e_type
    return machine;
}

// A bundle whose program is empty, or built for another machine, would leave a service (or a
// helper) that cannot start again after the restart. `what` names it in the refusal.
Status check_program_for_this_machine(std::string_view program, std::string_view what) {
    if (program.empty()) return fail("the updated " + std::string(what) + " is empty");
    if (elf_machine(program) != kOwnElfMachine || static_cast<unsigned char>(program[EI_CLASS]) != kOwnElfClass ||
        static_cast<unsigned char>(program[EI_DATA]) != kOwnElfData)
        return fail("the updated " + std::string(what) + " is not a program for this machine");
    return ok();
}

// The XDP object is loaded into the kernel's BPF machine, whatever machine the node runs on.
Status check_xdp_object(std::string_view object) {
    if (object.empty()) return fail("the updated XDP object is empty");
    if (elf_machine(object) != EM_BPF) return fail("the updated XDP object is not a BPF object");
    return ok();
}

// Another thread of the service may start a program while the staged file is still open for
// writing: its child holds that descriptor until its own exec, and until then the kernel refuses
// to run the staged file ("Text file busy"). That passes within moments, so the start is retried.
Result<ProcessOutcome> run_staged(const ProcessRequest& request) {
    const std::string busy = os_error_text(ETXTBSY);
    for (int attempt = 1;; ++attempt) {
        auto run = run_process(request);
        if (run || attempt == 20 || !run.error().ends_with(busy)) return run;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// The staged program must run: its `help`, from where it lies, within the time limit.
StagedCheck trial_run_check(std::chrono::milliseconds time_limit) {
    return [time_limit](const std::string& staged) -> Status {
        ProcessRequest request{staged, {"help"}, std::nullopt, {}};
        request.time_limit = time_limit;
        auto run = run_staged(request);
        if (!run) return fail("the updated program does not run on this server: " + run.error());
        if (run->timed_out) return fail("the updated program does not run on this server: its help did not end");
        if (!run->succeeded()) {
            const std::string said = run->stderr_trimmed();
            return fail("the updated program does not run on this server: " +
                        (said.empty() ? "its help failed" : truncate_chars(said, 300)));
        }
        return ok();
    };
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

// The texts of one download's failures.
struct DownloadTexts {
    std::string_view start_error;
    std::string_view exit_error;
    std::string_view what;  // the file, in the too-large text
};

Status download_or_fail(std::string_view path, const std::string& target, std::size_t limit,
                        const DownloadTimeLimits& time_limits, const DownloadTexts& texts) {
    Download got = download(path, target, limit, time_limits);
    if (!got.run) return fail(std::string(texts.start_error) + start_failure_cause("curl", got.run.error()));
    if (got.too_large) return fail(answer_too_large_text(texts.what, limit));
    if (!got.run->succeeded()) return fail(std::string(texts.exit_error));
    return ok();
}

Result<std::string> verified_program(const UpdateFiles& files, std::size_t bundle_limit,
                                     const DownloadTimeLimits& time_limits) {
    if (auto got = download_or_fail(kBundlePath, files.bundle, bundle_limit, time_limits,
                                    {"failed to download update bundle: ", "curl could not download the update bundle",
                                     "update bundle"});
        !got)
        return fail(got.error());
    if (auto got = download_or_fail(kChecksumPath, files.checksum, kChecksumLimit, time_limits,
                                    {"failed to download update checksum: ",
                                     "curl could not download the update checksum", "update checksum file"});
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
    Run program = extract(files.bundle, "vantorel", bundle_limit);
    if (!program) return fail("failed to extract updated binary: " + start_failure_cause("unzip", program.error()));
    if (!program->succeeded()) return fail("unzip could not extract the update bundle: " + program->stderr_trimmed());
    if (auto usable = check_program_for_this_machine(program->stdout_bytes, "program"); !usable)
        return fail(usable.error());
    return std::move(program->stdout_bytes);
}

// The helper program and, when its bundle has one, the XDP object.
struct HelperRelease {
    std::string program;
    std::optional<std::string> object;
};

// The helper release, checked as the node's program is; none when its bundle is missing, does
// not verify or lacks the helper, so the installed helper stays. A bundle that verifies but holds
// an empty or unusable helper or object is refused, and with it the whole update.
Result<std::optional<HelperRelease>> verified_helper(const UpdateFiles& files, std::size_t bundle_limit,
                                                     const DownloadTimeLimits& time_limits) {
    Run got = download(kHelperBundlePath, files.helper_bundle, bundle_limit, time_limits).run;
    if (!got) return fail("failed to download helper bundle: " + start_failure_cause("curl", got.error()));
    if (!got->succeeded()) return std::optional<HelperRelease>();
    const auto expected = named_digest(read_file(files.checksum).value_or(""), kHelperBundleName);
    auto computed = computed_digest(files.helper_bundle);
    if (!expected || !computed || !*computed || **computed != *expected) return std::optional<HelperRelease>();

    Run helper = extract(files.helper_bundle, "vantorel-bpf", bundle_limit);
    if (!helper) return fail("failed to extract helper binary: " + start_failure_cause("unzip", helper.error()));
    if (!helper->succeeded()) return std::optional<HelperRelease>();
    if (auto usable = check_program_for_this_machine(helper->stdout_bytes, "helper program"); !usable)
        return fail(usable.error());
    HelperRelease release{std::move(helper->stdout_bytes), std::nullopt};

    Run object = extract(files.helper_bundle, "xdp_ingress.o", bundle_limit);
    if (!object) return fail("failed to extract XDP object: " + start_failure_cause("unzip", object.error()));
    if (object->succeeded()) {
        if (auto usable = check_xdp_object(object->stdout_bytes); !usable) return fail(usable.error());
        release.object = std::move(object->stdout_bytes);
    }
    return std::optional(std::move(release));
}

Status install_helper(const HelperRelease& release, const InstallPaths& paths) {
    if (auto replaced = replace_through_stage(
            {join_path(paths.program_dir, "vantorel-bpf"), "vantorel-bpf-update-", 0700,
             "failed to stage helper binary: ", "failed to inspect staged helper binary: ",
             "failed to set helper permissions: ", "failed to replace helper binary: "},
            release.program);
        !replaced)
        return replaced;
    if (!release.object) return ok();
    const std::string bpf_dir = join_path(paths.install_root, "bpf");
    std::error_code error;
    std::filesystem::create_directories(bpf_dir, error);
    if (error) return fail("failed to create BPF dir: " + os_error_text(error.value()));
    return replace_through_stage({join_path(bpf_dir, "xdp_ingress.o"), "vantorel-xdp-update-", mode_after_umask(0666),
                                  "failed to stage XDP object: ", "failed to stage XDP object: ",
                                  "failed to stage XDP object: ", "failed to replace XDP object: "},
                                 *release.object);
}

Result<InstallPaths> derive_paths(const SelfUpdateLayout& layout) {
    if (!layout.program_file) return fail(layout.program_file.error());
    const auto paths = install_paths_of(*layout.program_file);
    if (!paths) return fail("failed to derive install root");
    return *paths;
}

// The update's claim: the program directory's claim file in the run directory, held until the
// update ends (a lock on the directory itself is one any account that may open it can take
// first). The lock belongs to this open descriptor, so it also keeps out a second update in the
// same process.
Result<UniqueFd> claim_update(const InstallPaths& paths, const std::string& run_dir) {
    struct stat program_dir {};
    if (::stat(paths.program_dir.c_str(), &program_dir) != 0)
        return fail("failed to lock the program directory: " + os_error_text(errno));
    auto directory = open_run_dir(run_dir, std::cerr);
    if (!directory) return fail(directory.error());
    auto claim = try_claim_file(directory->get(), claim_file_name("update", program_dir));
    if (!claim) return fail(claim.error());
    if (!claim->taken) return fail(std::string(kAlreadyRunning));
    return std::move(claim->file);
}

// Steps after the claim up to the restart; every program of the release is checked before the
// first rename, so a release with a broken one changes nothing outside the download directory.
Status install_claimed_update(const SelfUpdateLayout& layout, const InstallPaths& paths) {
    auto files = make_download_dir(layout.temp_dir);
    if (!files) return fail(files.error());
    auto program = verified_program(*files, layout.bundle_limit, layout.download_limits);
    if (!program) return fail(program.error());
    auto helper = verified_helper(*files, layout.bundle_limit, layout.download_limits);
    if (!helper) return fail(helper.error());
    if (auto replaced = replace_through_stage({paths.program_file, "vantorel-update-", 0755,
                                               "failed to stage updated binary: ", "failed to inspect staged binary: ",
                                               "failed to set binary permissions: ", "failed to replace current binary: "},
                                              *program, trial_run_check(layout.trial_run_limit));
        !replaced)
        return replaced;
    return *helper ? install_helper(**helper, paths) : ok();
}

// The panel shows the record on one line and within a sensible length.
constexpr std::size_t kRecordedErrorChars = 400;

// Keeps the outcome for the panel; a record that cannot be written is reported beside it.
void keep_update_outcome(const std::string& record_file, SelfUpdateState state, std::string_view error = {}) {
    if (record_file.empty()) return;
    std::string line(error);
    std::replace_if(line.begin(), line.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
    const SelfUpdateRecord record{state, truncate_chars(sanitize_utf8(line), kRecordedErrorChars), unix_now()};
    if (auto kept = write_self_update_record(record_file, record); !kept)
        std::cerr << "self-update record error: " << kept.error() << std::endl;
}

// A claimed update to its end, kept in the record: the success before the restart, which may end
// this process.
Status run_claimed_update(const SelfUpdateLayout& layout, const InstallPaths& paths) {
    Status updated = install_claimed_update(layout, paths);
    if (updated) {
        keep_update_outcome(layout.record_file, SelfUpdateState::Succeeded);
        updated = restart_service(layout.unit_files);
    }
    if (!updated) keep_update_outcome(layout.record_file, SelfUpdateState::Failed, updated.error());
    return updated;
}

// The claim of an update that keeps its record: "started" once claimed; a failure to claim is
// kept as the outcome, except that the update holding the claim keeps its own record.
Result<std::pair<InstallPaths, UniqueFd>> claim_recorded_update(const SelfUpdateLayout& layout) {
    auto paths = derive_paths(layout);
    if (!paths) {
        keep_update_outcome(layout.record_file, SelfUpdateState::Failed, paths.error());
        return fail(paths.error());
    }
    auto claim = claim_update(*paths, layout.run_dir);
    if (!claim) {
        if (claim.error() != kAlreadyRunning) keep_update_outcome(layout.record_file, SelfUpdateState::Failed, claim.error());
        return fail(claim.error());
    }
    keep_update_outcome(layout.record_file, SelfUpdateState::Started);
    return std::pair(std::move(*paths), std::move(*claim));
}

}  // namespace

const Result<std::string>& installed_program_path() {
    static const Result<std::string> path = locate_running_program();
    return path;
}

SelfUpdateLayout host_self_update_layout(std::string record_file) {
    SelfUpdateLayout layout{installed_program_path(), system_temp_dir(), service_unit_files()};
    layout.record_file = std::move(record_file);
    return layout;
}

Status run_self_update(const SelfUpdateLayout& layout) {
    auto claimed = claim_recorded_update(layout);
    if (!claimed) return fail(claimed.error());
    return run_claimed_update(layout, claimed->first);
}

Status run_self_update() { return run_self_update(host_self_update_layout()); }

Status start_self_update(const SelfUpdateLayout& layout, std::chrono::milliseconds delay) {
    auto claimed = claim_recorded_update(layout);
    if (!claimed) return fail(claimed.error());
    try {
        std::thread([layout, claimed = std::move(*claimed), delay]() {
            std::this_thread::sleep_for(delay);
            if (Status updated = run_claimed_update(layout, claimed.first); !updated)
                std::cerr << "self-update error: " << updated.error() << std::endl;
        }).detach();
    } catch (const std::system_error& error) {
        const std::string reason = std::string("failed to start self-update thread: ") + error.what();
        keep_update_outcome(layout.record_file, SelfUpdateState::Failed, reason);
        return fail(reason);
    }
    return ok();
}

}  // namespace castellavor
