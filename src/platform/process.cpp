/*
 * Runs other programs through posix_spawnp, either to completion with optional capture of their
 * output, or in the background with only the process id handed back. Both entry points queue file
 * actions that the child applies in order, then go through one spawn helper that adds the last
 * action. In the waiting form the order of steps matters: the parent drops its write ends after
 * the spawn, drains the pipes to end of file and then reaps the child. A failed pipe, spawn or
 * wait comes back as error text.
 */
#include "platform/process.hpp"

#include <cerrno>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/os_error.hpp"
#include "platform/unique_fd.hpp"

extern char** environ;

namespace vesk {

namespace {

// Ties the action list to a scope, so that each early return frees it. Pass it by reference: a
// copy would destroy the same list twice.
struct SpawnActions {
    posix_spawn_file_actions_t actions;
    SpawnActions() { posix_spawn_file_actions_init(&actions); }
    ~SpawnActions() { posix_spawn_file_actions_destroy(&actions); }
};

// A child gets standard input, output and error and nothing else: descriptors opened without
// close-on-exec (client sockets, the live watch's socket) would otherwise stay open in a probe or
// a background node for as long as it runs. Returns posix_spawnp's error number.
int spawn_child(pid_t& pid, const std::string& program, char* const argv[], SpawnActions& spawn) {
    // Must be the last action added, because the child performs them in order and the callers'
    // dup2 actions still need their source descriptors, which this one closes.
    posix_spawn_file_actions_addclosefrom_np(&spawn.actions, STDERR_FILENO + 1);
    return posix_spawnp(&pid, program.c_str(), &spawn.actions, nullptr, argv, environ);
}

struct Pipe {
    UniqueFd read_end;
    UniqueFd write_end;
};

Result<Pipe> open_pipe() {
    int fds[2] = {-1, -1};
    // Close-on-exec keeps both ends out of children started elsewhere in the process. The
    // duplicate that dup2 makes in the child does not carry the flag, so the redirected stream
    // survives the exec.
    if (pipe2(fds, O_CLOEXEC) != 0) return fail(os_error_text(errno));
    return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// The result borrows the characters of `program` and `arguments`, so both must stay alive and
// unchanged until the spawn call has returned.
std::vector<char*> argument_vector(const std::string& program,
                                   const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    // The list ends at a null pointer, not at a count: "ls" with "-l" becomes {"ls", "-l",
    // nullptr}.
    argv.push_back(nullptr);
    return argv;
}

// Reads both pipes until each is closed, so that a child filling one of them never blocks while
// this process waits on the other.
void collect(UniqueFd& output_pipe, std::string& output, UniqueFd& error_pipe,
             std::string& errors) {
    struct Source {
        UniqueFd* fd;
        std::string* into;
    };
    Source sources[2] = {{&output_pipe, &output}, {&error_pipe, &errors}};
    for (;;) {
        // Rebuilt each round, since a closed pipe drops out. `owners` maps the packed index back
        // to its source: with only the error pipe open, watched[0] belongs to sources[1].
        pollfd watched[2];
        Source* owners[2];
        nfds_t count = 0;
        for (Source& source : sources) {
            if (!*source.fd) continue;  // not captured, or already closed
            watched[count] = {.fd = source.fd->get(), .events = POLLIN, .revents = 0};
            owners[count++] = &source;
        }
        if (count == 0) return;
        if (poll(watched, count, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        for (nfds_t i = 0; i < count; ++i) {
            // Any event counts, not just POLLIN: a pipe whose writers are gone may report only a
            // hang-up, and the read below must then see the end of file and close it, or the loop
            // would spin.
            if (watched[i].revents == 0) continue;
            char buffer[4096];
            const ssize_t got = read(watched[i].fd, buffer, sizeof buffer);
            // One read per round is enough, as poll reports leftover data again. End of file or a
            // real error closes the pipe and so removes it from the next round; an interrupted
            // read leaves it open for another try.
            if (got > 0)
                owners[i]->into->append(buffer, static_cast<std::size_t>(got));
            else if (got == 0 || errno != EINTR)
                owners[i]->fd->reset();
        }
    }
}

}  // namespace

Result<ProcessOutput> run_process(const std::string& program,
                                  const std::vector<std::string>& arguments,
                                  const ProcessOptions& options) {
    using ErrorStream = ProcessOptions::ErrorStream;
    // Both pipes start without descriptors and stay so for a stream that is not captured; the
    // resets and `collect` then find nothing to do for them.
    Pipe output_pipe;
    Pipe error_pipe;
    if (options.capture_output) {
        auto opened = open_pipe();
        if (!opened) return fail(std::move(opened.error()));
        output_pipe = std::move(*opened);
    }
    if (options.errors == ErrorStream::Capture) {
        auto opened = open_pipe();
        if (!opened) return fail(std::move(opened.error()));
        error_pipe = std::move(*opened);
    }

    SpawnActions spawn;
    if (!options.inherit_stdin)
        posix_spawn_file_actions_addopen(&spawn.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (options.capture_output)
        posix_spawn_file_actions_adddup2(&spawn.actions, output_pipe.write_end.get(),
                                         STDOUT_FILENO);
    else
        posix_spawn_file_actions_addopen(&spawn.actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    // With Inherit neither branch applies, and the child keeps this process's standard error.
    if (options.errors == ErrorStream::Capture)
        posix_spawn_file_actions_adddup2(&spawn.actions, error_pipe.write_end.get(), STDERR_FILENO);
    else if (options.errors == ErrorStream::Discard)
        posix_spawn_file_actions_addopen(&spawn.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);

    auto argv = argument_vector(program, arguments);
    pid_t pid = 0;
    const int spawned = spawn_child(pid, program, argv.data(), spawn);
    // Has to happen before `collect`: while this process holds a write end, the pipe never reaches
    // end of file and the reading would not finish.
    output_pipe.write_end.reset();
    error_pipe.write_end.reset();
    if (spawned != 0) return fail(os_error_text(spawned));

    ProcessOutput result;
    collect(output_pipe.read_end, result.output, error_pipe.read_end, result.errors);
    int status = 0;
    // Waiting comes after draining, because a child blocked on a full pipe could not exit. A
    // signal that interrupts the wait only causes another try.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return fail(os_error_text(errno));
    }
    // The exit code has a meaning only after a normal exit: exit(3) gives 3, a child killed by a
    // signal gives -1.
    result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// Nothing here closes the two descriptors in this process or reaps the child; both are left to the
// caller.
Result<pid_t> start_process(const std::string& program, const std::vector<std::string>& arguments,
                            int output_fd, int error_fd) {
    SpawnActions spawn;
    posix_spawn_file_actions_addopen(&spawn.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // One descriptor may serve for both streams, since each dup2 makes its own duplicate.
    posix_spawn_file_actions_adddup2(&spawn.actions, output_fd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&spawn.actions, error_fd, STDERR_FILENO);
    auto argv = argument_vector(program, arguments);
    pid_t pid = 0;
    const int spawned = spawn_child(pid, program, argv.data(), spawn);
    if (spawned != 0) return fail(os_error_text(spawned));
    return pid;
}

}  // namespace vesk
