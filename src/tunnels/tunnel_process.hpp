#pragma once

// Children and interfaces of one tunnel run: the cleanup record of started programs and
// temporary files, starting a program in the background, waiting for an interface to appear
// and bringing it up. Interface names from monitors are checked before they reach a path or a
// program.

#include "util/process.hpp"
#include "util/result.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace castellavor {

// 1 to 15 bytes, no "/", white space or NUL, not "." or "..", and no leading "-" (it would
// read as an option). Error: "invalid interface name: <name>".
Status validate_interface_name(std::string_view name);

// The interface's directory under the sysfs network root, for a valid name only.
Result<std::string> interface_sys_path(const std::string& sys_class_net, std::string_view name);

// The cleanup record of one run: children and temporary files in the order they were added.
// Released exactly once, explicitly or by the destructor: every child not known to have
// exited is killed (SIGKILL) and reaped, the last added first, then every file is removed;
// failures are ignored.
class TunnelProcessGuard {
public:
    TunnelProcessGuard() = default;
    ~TunnelProcessGuard() { release(); }
    TunnelProcessGuard(const TunnelProcessGuard&) = delete;
    TunnelProcessGuard& operator=(const TunnelProcessGuard&) = delete;

    void add_child(BackgroundChild child) { children_.push_back(std::move(child)); }
    void add_file(std::string path) { files_.push_back(std::move(path)); }
    // Whether the child at `index` has exited (reaping it then).
    bool child_exited(std::size_t index);
    // Its status text once it has exited ("exit status: 255"), else nothing.
    std::optional<std::string> child_exit_status(std::size_t index);
    std::size_t child_count() const { return children_.size(); }
    void release();

private:
    std::vector<BackgroundChild> children_;
    std::vector<std::string> files_;
    bool released_ = false;
};

// Where a background child's output goes: a file in a private directory of the service. The
// directory is created 0700 when missing and opened without following links; the file is
// created 0600, replaced on every start, never through a link.
struct BackgroundLog {
    std::string directory;
    std::string file_name;
};

using EnvironmentList = std::vector<std::pair<std::string, std::string>>;

// What a background child is handed besides its arguments: secrets go this way.
struct BackgroundInput {
    EnvironmentList environment = {};          // added to the service's
    std::optional<std::string> stdin_text = {};  // its whole standard input; else the null device
};

// Starts the program without waiting, with its input; output and error into the log, or the null
// device without one. Error: "failed to start <what>: <cause>", `what` being the program unless
// the caller names it in its own words.
Result<BackgroundChild> spawn_background_process(const std::string& program, const ArgList& args,
                                                 const std::optional<BackgroundLog>& log = std::nullopt,
                                                 std::string_view what = {}, const BackgroundInput& input = {});

// Polls the sysfs network root every 200 ms for at least 1 s (or `timeout_ms`). Error:
// "managed tunnel creation did not produce interface <name> before the timeout". With
// `stop_reason`, the wait ends early with the text it gives (the program that was to make the
// interface has ended, say).
Status wait_for_interface(const std::string& sys_class_net, const std::string& name, uint64_t timeout_ms,
                          const std::function<std::optional<std::string>()>& stop_reason = {});

// ip link set dev NAME up. Error: "failed to bring interface <name> up: <cause>".
Status bring_interface_up(const std::string& name);

}  // namespace castellavor
