#pragma once

#include "util/result.hpp"

#include <string>
#include <string_view>

namespace castellavor {

// Where the console reads the operator's answers and writes its screens. The real console uses
// the process's standard input and output; tests hand it a pipe or a pseudo-terminal.
struct ConsoleIo {
    int input_fd = 0;
    int output_fd = 1;
};

// Writes all of the text; false when the output cannot take it (the error number is in errno).
bool write_console(const ConsoleIo& io, std::string_view text);

// Writes "<prompt>: " and reads one line. Errors: "failed to flush prompt: <err>",
// "failed to read input: <err>", and "stdin was closed" at end of input before any character.
// The line comes back without its trailing carriage returns and line feeds, otherwise untrimmed.
Result<std::string> prompt_line(const ConsoleIo& io, std::string_view prompt);

// prompt_line for a secret: at a terminal the typed characters are not echoed, and the terminal
// is put back afterwards, also when a signal ends the program during the prompt.
Result<std::string> prompt_secret_line(const ConsoleIo& io, std::string_view prompt);

// "Press Enter to continue"; end of input counts as Enter.
Status wait_for_enter(const ConsoleIo& io);

}  // namespace castellavor
