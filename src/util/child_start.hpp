#pragma once

// How the program runner starts a child: vfork and exec with everything prepared beforehand, so
// that the child makes only system calls. A child is tied to the service: the kernel kills it
// when the thread that forked it ends, which for a waited run is the waiting thread and for a
// background child the runner's own spawner thread, alive as long as the process.
//
// Every child leads a process group of its own (its pid is the group's), so that the runner can
// end whatever it started along with it. Normally that is a session of its own, without a
// terminal: a program of the service can never stop on a read from the terminal someone started
// the service on. A console that shares its terminal with its programs
// (share_terminal_with_children) instead gives each waited child a group in its own session and
// makes it the terminal's foreground while it runs, so the operator's Ctrl-C reaches the program
// and the program can read the terminal; the foreground comes back when it has ended.

#include <sys/types.h>
#include <termios.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace castellavor {

struct ChildSpec {
    std::string program;  // looked up along PATH unless it holds a "/"
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> extra_env;
    std::string working_dir;  // empty: where the starting thread is
    // The child's standard streams; -1: the null device.
    int stdin_fd = -1;
    int stdout_fd = -1;
    int stderr_fd = -1;
    // False only for a child that must outlive the service: no parent-death signal, no owner mark.
    bool ends_with_service = true;
};

// A waited child's hold on the shared terminal: the terminal it was made the foreground of (-1:
// none), and the terminal's modes as the console had them. Given back once the child has been
// reaped.
struct TerminalLoan {
    int terminal_fd = -1;
    termios console_modes{};
    bool has_console_modes = false;
    pid_t child_group = -1;
};

// Starts the child from the calling thread, which must wait for it before it ends. 0 with the
// pid, or the error number of the failed start (including a failed exec). `loan` says whether the
// child took the shared terminal's foreground; the caller gives it back with return_terminal.
int start_child_here(const ChildSpec& spec, pid_t& pid, TerminalLoan& loan);

// Makes this process's group the terminal's foreground again after the child of `loan` was
// reaped, with the console's own modes back, unless the shell holds the terminal meanwhile (the
// console was put in the background with "bg"): a background job never takes the terminal. A child ended by the operator's interrupt (SIGINT,
// SIGQUIT) at the terminal passes it on: this process gets the same signal, as it would have
// without a group of the child's own.
void return_terminal(const TerminalLoan& loan, int wait_status);

// A child that holds the terminal stops when the operator's Ctrl-Z reaches its group; a console
// that went on waiting would wait for ever, with the terminal held by a stopped group. So it does
// what a shell does with a stopped job: it takes the terminal back (with its own modes) and stops
// too, so that the shell around it shows it stopped (a child stopped for touching the terminal
// while the console runs in the background stops it the same way, leaving the terminal to the
// shell). When it is continued, the child is continued
// (its group gets SIGCONT), with the terminal and the child's modes back when the console is in
// the foreground again. Returns how long the child was held stopped.
std::chrono::steady_clock::duration stop_along_with_child(const TerminalLoan& loan, pid_t pid);

// With a lent terminal: whether the child has stopped since the last look (waitid, reaping
// nothing), and if so stop_along_with_child. Zero when nothing was stopped.
std::chrono::steady_clock::duration follow_stopped_child(const TerminalLoan& loan, pid_t pid);

// Starts the child from the spawner thread, inside the calling thread's network and mount
// namespaces and working directory, so that it outlives the calling thread. Same results.
int start_child_from_spawner(const ChildSpec& spec, pid_t& pid);

}  // namespace castellavor
