/*
 * Asks questions on standard output and reads the answers from std::cin, one line each. The
 * password form uses the plain one when standard input is not a terminal; otherwise it turns echo
 * off around the read by running `stty`.
 */
#include "cli/prompts.hpp"

#include <cerrno>
#include <cstdio>
#include <iostream>

#include <unistd.h>

#include "platform/os_error.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"

namespace vesk {

namespace {

Status show_prompt(std::string_view prompt) {
    std::fwrite(prompt.data(), 1, prompt.size(), stdout);
    if (std::fflush(stdout) != 0) return fail(last_os_error());
    return {};
}

Result<std::string> read_line() {
    std::string line;
    if (!std::getline(std::cin, line) && std::cin.bad()) return fail(last_os_error());
    // End of input leaves the stream in a failed state; clearing it lets a later prompt try to
    // read again.
    std::cin.clear();
    return line;
}

void set_terminal_echo(bool on) {
    ProcessOptions options;
    options.capture_output = false;
    // `stty` changes the terminal on its own standard input, so it must share this process's.
    options.inherit_stdin = true;
    (void)run_process("stty", {on ? "echo" : "-echo"}, options);
}

}  // namespace

Result<std::string> prompt_line(std::string_view prompt) {
    if (auto shown = show_prompt(prompt); !shown) return fail(shown.error());
    auto line = read_line();
    if (!line) return line;
    return std::string(trim(*line));
}

Result<std::string> prompt_password(std::string_view prompt) {
    if (isatty(STDIN_FILENO) != 1) return prompt_line(prompt);
    if (auto shown = show_prompt(prompt); !shown) return fail(shown.error());
    set_terminal_echo(false);
    auto line = read_line();
    // Echo comes back before the result is looked at, so a failed read does not leave the terminal
    // silent.
    set_terminal_echo(true);
    std::fputs("\n", stdout);
    std::fflush(stdout);
    if (!line) return line;
    while (!line->empty() && (line->back() == '\n' || line->back() == '\r')) line->pop_back();
    return line;
}

}  // namespace vesk
