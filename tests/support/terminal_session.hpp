#pragma once

// A program on a pseudo-terminal of its own, as an operator runs it: the program leads a new
// session whose controlling terminal is the pseudo-terminal's slave side, with its standard
// streams on it. The test types at the master side, reads everything the terminal shows from it,
// and keeps the slave side open to look at the terminal's modes.

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace castellavor::testing {

class TerminalSession {
public:
    // `extra_env` is added to (or replaces entries of) this process's environment.
    TerminalSession(const std::string& program, const std::vector<std::string>& args,
                    const std::vector<std::pair<std::string, std::string>>& extra_env = {});
    ~TerminalSession();
    TerminalSession(const TerminalSession&) = delete;
    TerminalSession& operator=(const TerminalSession&) = delete;

    // Reads until `text` shows after what was already waited for (60 s at most). The terminal
    // writes a line feed as a carriage return and a line feed.
    bool wait_for(std::string_view text);
    void type(std::string_view keys);
    bool echoes() const;
    // The wait status once the program has ended (60 s at most).
    int wait_exit();
    const std::string& screen() const { return screen_; }

private:
    // What the program wrote within `wait`; false once the terminal cannot be read.
    bool read_some(std::chrono::milliseconds wait);

    int master_ = -1;
    int slave_ = -1;
    pid_t pid_ = -1;
    std::string screen_;
    std::size_t cursor_ = 0;
};

}  // namespace castellavor::testing
