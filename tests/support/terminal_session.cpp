/*
 * Starts the binary as a child on its own pseudo-terminal and lets a test type into it and watch
 * the screen. Output gathers in one buffer that grows only while a waiting method runs, as these
 * poll the master side through read_available. Once wait has collected the exit status, the
 * destructor no longer kills the child.
 */
#include "support/terminal_session.hpp"

#include <csignal>
#include <cstdlib>
#include <map>
#include <stdexcept>
#include <thread>

#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

using namespace std::chrono;

namespace vesk::testing {

TerminalSession::TerminalSession(const TestHome& home, const std::vector<std::string>& arguments) {
    std::map<std::string, std::string> variables = {
        {"PATH", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"}, {"TERM", "dumb"}};
    // Applied last, so the home's entries win over PATH and TERM; nothing else of the test's own
    // environment is passed on.
    for (const auto& [name, value] : home.environment) variables[name] = value;
    std::vector<std::string> strings = {VESK_BINARY};
    strings.insert(strings.end(), arguments.begin(), arguments.end());
    const std::size_t argument_count = strings.size();
    for (const auto& [name, value] : variables) strings.push_back(name + "=" + value);
    std::vector<char*> argv, envp;
    // Pointers are taken only now that the vector has stopped growing, as a reallocation could
    // leave them dangling. With two arguments argument_count is 3, so entries 0 to 2 go to argv
    // and the rest to envp.
    for (std::size_t i = 0; i < strings.size(); ++i)
        (i < argument_count ? argv : envp).push_back(strings[i].data());
    argv.push_back(nullptr);
    envp.push_back(nullptr);

    pid_ = forkpty(&master_, nullptr, nullptr, nullptr);
    if (pid_ < 0) throw std::runtime_error("forkpty failed");
    if (pid_ == 0) {
        execve(VESK_BINARY, argv.data(), envp.data());
        // Skips the exit handlers and stdio buffers copied from the test process; wait then
        // reports 127.
        _exit(127);
    }
}

TerminalSession::~TerminalSession() {
    // A reaped pid may already belong to another process, so it must not be signalled.
    if (!reaped_ && pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) close(master_);
}

void TerminalSession::read_available(int wait_ms) {
    pollfd ready{master_, POLLIN, 0};
    if (poll(&ready, 1, wait_ms) <= 0) return;
    char buffer[4096];
    // EIO once the program has closed its side: nothing more will come.
    const ssize_t got = read(master_, buffer, sizeof buffer);
    if (got > 0) output_.append(buffer, static_cast<std::size_t>(got));
}

bool TerminalSession::wait_for_output(const std::string& text, milliseconds timeout) {
    const auto deadline = steady_clock::now() + timeout;
    // Searches everything collected since the start, so text that appeared earlier matches at
    // once.
    while (output_.find(text) == std::string::npos) {
        if (steady_clock::now() > deadline) return false;
        read_available(20);
    }
    return true;
}

bool TerminalSession::echo_is_on() const {
    termios settings{};
    if (tcgetattr(master_, &settings) != 0) throw std::runtime_error("tcgetattr failed");
    return (settings.c_lflag & ECHO) != 0;
}

bool TerminalSession::wait_for_echo(bool on, milliseconds timeout) {
    const auto deadline = steady_clock::now() + timeout;
    while (echo_is_on() != on) {
        if (steady_clock::now() > deadline) return false;
        read_available(10);
    }
    return true;
}

void TerminalSession::type(const std::string& keys) {
    if (write(master_, keys.data(), keys.size()) != static_cast<ssize_t>(keys.size()))
        throw std::runtime_error("typing into the terminal failed");
}

int TerminalSession::wait(milliseconds timeout) {
    const auto deadline = steady_clock::now() + timeout;
    while (steady_clock::now() < deadline) {
        // Reading while waiting keeps a program with much output from blocking on a full terminal
        // buffer.
        read_available(20);
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            reaped_ = true;
            std::size_t before;
            // Output can still be queued after the exit, so read until a pass of up to 50 ms adds
            // nothing.
            do {
                before = output_.size();
                read_available(50);
            } while (output_.size() != before);
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
    }
    return -1;
}

}  // namespace vesk::testing
