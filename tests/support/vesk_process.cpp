/*
 * Runs programs as child processes for tests, inside a temporary home whose paths reach the child
 * through its environment. One-shot runs and long-lived children take the same route:
 * close-on-exec pipes are made, spawn forks and execs with them as standard streams, the parent
 * closes the child's ends, and drain collects output from the non-blocking read ends. The child
 * leads its own process group, so a kill by negative pid reaches its descendants too. A home has
 * to outlive the children using it, since its destructor deletes the whole tree.
 */
#include "support/vesk_process.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace std::chrono;

namespace vesk::testing {

TestHome::TestHome() {
    char pattern[] = "/tmp/vesk-home-XXXXXX";
    if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
    // Needs root_ to be set first. The config and data directories are not made here, so a child
    // starts without them.
    fs::create_directories(runtime_dir());
    environment = {
        {"HOME", root_.string()},
        {"XDG_CONFIG_HOME", (root_ / ".config").string()},
        {"XDG_DATA_HOME", (root_ / ".local/share").string()},
        {"XDG_STATE_HOME", (root_ / ".local/state").string()},
        {"XDG_RUNTIME_DIR", runtime_dir().string()},
        {"TMPDIR", root_.string()},
        {"LANG", "C.UTF-8"},
    };
}

TestHome::~TestHome() {
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    fs::remove_all(root_, ignored);
}

fs::path TestHome::config_file() const { return root_ / ".config/ostrel/vesk.json"; }
fs::path TestHome::data_dir() const { return root_ / ".local/share/ostrel/vesk"; }
fs::path TestHome::runtime_dir() const { return root_ / "run"; }

namespace {

// Merging through a map leaves one line per name: a PATH in `variables` replaces the inherited
// one, and nothing else of the test's own environment gets through.
std::vector<std::string> environment_lines(const std::map<std::string, std::string>& variables) {
    std::map<std::string, std::string> merged = {{"PATH", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"}};
    for (const auto& [name, value] : variables) merged[name] = value;
    std::vector<std::string> lines;
    for (const auto& [name, value] : merged) lines.push_back(name + "=" + value);
    return lines;
}

// The result points into `strings`, which must stay alive and unchanged while it is used; the
// final null is the end mark execve needs.
std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (auto& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

pid_t spawn(const std::string& program, const std::vector<std::string>& arguments,
            const std::map<std::string, std::string>& environment, int in_fd, int out_fd, int err_fd) {
    std::vector<std::string> argv_strings = {program};
    argv_strings.insert(argv_strings.end(), arguments.begin(), arguments.end());
    std::vector<std::string> env_strings = environment_lines(environment);
    // Built before fork, because the child of a threaded process may only make async-signal-safe
    // calls until exec, and allocating is not one.
    auto argv = pointers(argv_strings);
    auto envp = pointers(env_strings);
    const pid_t pid = fork();
    if (pid == 0) {
        // dup2 leaves close-on-exec off on the new descriptor, so these three survive execve while
        // the original pipe ends do not.
        dup2(in_fd, STDIN_FILENO);
        dup2(out_fd, STDOUT_FILENO);
        dup2(err_fd, STDERR_FILENO);
        setpgid(0, 0);
        execve(program.c_str(), argv.data(), envp.data());
        // Reached only when execve fails. _exit skips the exit handlers and buffered output copied
        // from the test process.
        _exit(127);
    }
    return pid;
}

// Returns at end of stream or when nothing is waiting, so `fd` has to be non-blocking or the last
// read would stall.
void drain(int fd, std::string& into) {
    char buffer[4096];
    for (;;) {
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got > 0) {
            into.append(buffer, static_cast<std::size_t>(got));
            continue;
        }
        return;
    }
}

}  // namespace

CommandResult run_vesk(const TestHome& home, const std::vector<std::string>& arguments,
                       const std::string& input, milliseconds timeout) {
    int in_pipe[2], out_pipe[2], err_pipe[2];
    if (pipe2(in_pipe, O_CLOEXEC) || pipe2(out_pipe, O_CLOEXEC) || pipe2(err_pipe, O_CLOEXEC))
        throw std::runtime_error("pipe failed");
    const pid_t pid = spawn(VESK_BINARY, arguments, home.environment, in_pipe[0], out_pipe[1], err_pipe[1]);
    close(in_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[1]);
    (void)!write(in_pipe[1], input.data(), input.size());
    close(in_pipe[1]);

    CommandResult result;
    fcntl(out_pipe[0], F_SETFL, O_NONBLOCK);
    fcntl(err_pipe[0], F_SETFL, O_NONBLOCK);
    const auto deadline = steady_clock::now() + timeout;
    int status = 0;
    bool ended = false;
    while (!ended) {
        pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
        // The 20 ms limit brings the loop back to waitpid and the deadline even when the child
        // prints nothing.
        poll(fds, 2, 20);
        drain(out_pipe[0], result.out);
        drain(err_pipe[0], result.err);
        ended = waitpid(pid, &status, WNOHANG) == pid;
        if (!ended && steady_clock::now() > deadline) {
            kill(-pid, SIGKILL);
            waitpid(pid, &status, 0);
            ended = true;
            // Makes the exit code below -1, the same as for a death by signal; output gathered
            // before the kill is kept.
            status = -1;
        }
    }
    // The child may have written between the last drain and its exit.
    drain(out_pipe[0], result.out);
    drain(err_pipe[0], result.err);
    close(out_pipe[0]);
    close(err_pipe[0]);
    result.exit_code = status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& arguments,
                           const std::map<std::string, std::string>& environment) {
    int out_pipe[2], err_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) || pipe2(err_pipe, O_CLOEXEC)) throw std::runtime_error("pipe failed");
    const int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    pid_ = spawn(program, arguments, environment, null_fd, out_pipe[1], err_pipe[1]);
    close(null_fd);
    close(out_pipe[1]);
    close(err_pipe[1]);
    out_fd_ = out_pipe[0];
    err_fd_ = err_pipe[0];
    fcntl(out_fd_, F_SETFL, O_NONBLOCK);
    fcntl(err_fd_, F_SETFL, O_NONBLOCK);
}

ChildProcess::~ChildProcess() {
    if (!reaped_ && pid_ > 0) {
        // The group does not exist until the child has run setpgid, so the pid is killed directly
        // as well.
        kill(-pid_, SIGKILL);
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    close(out_fd_);
    close(err_fd_);
}

std::string ChildProcess::wait_for_line(const std::string& marker, milliseconds timeout) {
    return wait_for(&ChildProcess::output_, marker, timeout);
}

std::string ChildProcess::wait_for_error_line(const std::string& marker, milliseconds timeout) {
    return wait_for(&ChildProcess::errors_, marker, timeout);
}

std::string ChildProcess::wait_for(const std::string ChildProcess::*collected,
                                   const std::string& marker, milliseconds timeout) {
    const std::string& text = this->*collected;
    const auto deadline = steady_clock::now() + timeout;
    // Each call scans the collected text from its start, so a line that arrived during an earlier
    // wait still matches. In "a\nready 1\n" the first newline is at 1, so scanning goes on at 2
    // and finds "ready 1". A line without its newline yet is looked at again in the next round.
    std::size_t scanned = 0;
    while (steady_clock::now() < deadline) {
        pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
        poll(fds, 2, 20);
        drain(out_fd_, output_);
        drain(err_fd_, errors_);
        for (std::size_t end; (end = text.find('\n', scanned)) != std::string::npos; scanned = end + 1) {
            std::string line = text.substr(scanned, end - scanned);
            if (line.find(marker) != std::string::npos) return line;
        }
    }
    return "";
}

// A timeout leaves the child running and reaped_ false, so the destructor still kills it. Once
// reaped, the pid may belong to another process and must not be signalled.
int ChildProcess::wait(milliseconds timeout) {
    const auto deadline = steady_clock::now() + timeout;
    while (steady_clock::now() < deadline) {
        int status = 0;
        drain(out_fd_, output_);
        drain(err_fd_, errors_);
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            reaped_ = true;
            drain(out_fd_, output_);
            drain(err_fd_, errors_);
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        std::this_thread::sleep_for(10ms);
    }
    return -1;
}

// Drains first, unlike collected_output(), which returns just what earlier waits gathered.
std::string ChildProcess::collected_errors() {
    drain(err_fd_, errors_);
    return errors_;
}

// Adds nothing to `arguments`, so the subcommand has to be among them.
ChildProcess start_vesk(const TestHome& home, const std::vector<std::string>& arguments) {
    return ChildProcess(VESK_BINARY, arguments, home.environment);
}

unsigned short free_port() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // sin_port is still 0, which asks the kernel to pick an unused port; getsockname reads its
    // choice back. After the close another process may take it.
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

}  // namespace vesk::testing
