/*
 * Runs real child processes to check how their streams, descriptors and exit status reach the
 * parent. run_process waits for the child and hands back what it captured, whereas start_process
 * returns a pid while the child still runs, so the caller has to reap it with waitpid. Either
 * result can be an error instead of a value, which is why it is tested before it is dereferenced.
 */
#include "platform/process.hpp"

#include <fstream>
#include <sstream>
#include <string>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace vesk {
namespace {

ProcessOptions capturing_errors() {
    ProcessOptions options;
    options.errors = ProcessOptions::ErrorStream::Capture;
    return options;
}

TEST(RunProcess, KeepsStandardErrorApartFromStandardOutput) {
    auto run =
        run_process("sh", {"-c", "echo out; echo err >&2; echo more; exit 3"}, capturing_errors());
    // The child exits with 3, yet the result must hold a value: a non-zero status is reported in
    // exit_status, not as an error.
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ(run->output, "out\nmore\n");
    EXPECT_EQ(run->errors, "err\n");
    EXPECT_EQ(run->exit_status, 3);
}

TEST(RunProcess, ChildFillingBothStreamsDoesNotDeadlock) {
    // Far more than a pipe holds on either stream, written interleaved.
    auto run = run_process("sh",
                           {"-c",
                            "i=0; while [ $i -lt 4000 ]; do echo 0123456789abcdef0123456789abcdef; "
                            "echo fedcba9876543210fedcba9876543210 >&2; i=$((i+1)); done"},
                           capturing_errors());
    ASSERT_TRUE(run) << run.error();
    // Each round writes 32 characters and a newline to each stream, so 4000 rounds make 132000
    // bytes apiece.
    EXPECT_EQ(run->output.size(), 4000u * 33);
    EXPECT_EQ(run->errors.size(), 4000u * 33);
}

TEST(RunProcess, DiscardsStandardErrorByDefault) {
    auto run = run_process("sh", {"-c", "echo out; echo err >&2"});
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ(run->output, "out\n");
    EXPECT_EQ(run->errors, "");
}

TEST(RunProcess, ChildrenInheritOnlyTheStandardStreams) {
    // A descriptor without close-on-exec, as sockets accepted by the node are.
    const int opened = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(opened, 0);
    constexpr int kHigh = 200;
    // dup2 leaves close-on-exec clear on the copy, so descriptor 200 would survive exec unless
    // run_process sees to it.
    ASSERT_EQ(::dup2(opened, kHigh), kHigh);
    ::close(opened);
    // /proc/self is the child itself here, so the program succeeds only if it inherited the
    // descriptor.
    auto probe = run_process("test", {"-e", "/proc/self/fd/" + std::to_string(kHigh)});
    ::close(kHigh);
    ASSERT_TRUE(probe);
    EXPECT_NE(probe->exit_status, 0) << "the child still holds descriptor " << kHigh;
}

TEST(RunProcess, MissingProgramIsAFailureToStart) {
    EXPECT_FALSE(run_process("vesk-no-such-program-here", {}));
}

TEST(StartProcess, ReturnsAtOnceAndSendsBothStreamsToTheFiles) {
    char name[] = "/tmp/vesk-start-XXXXXX";
    const int log = ::mkstemp(name);
    ASSERT_GE(log, 0);
    // Both descriptors share one file offset, so output and error text follow each other instead
    // of overwriting.
    const int second = ::dup(log);
    const std::string release = std::string(name) + ".go";
    // The child ends only when told to, so returning before that shows it was not waited for.
    auto pid = start_process("sh",
                             {"-c",
                              "read line; echo \"out:$line\"; echo err >&2; "
                              "while [ ! -e '" +
                                  release + "' ]; do sleep 0.01; done; echo late"},
                             log, second);
    ::close(log);
    ::close(second);
    ASSERT_TRUE(pid) << pid.error();
    // With WNOHANG, 0 means that the child is there but has not ended; it waits for a file that
    // does not exist yet.
    EXPECT_EQ(::waitpid(*pid, nullptr, WNOHANG), 0);
    std::ofstream(release.c_str()) << "";

    int status = 0;
    ASSERT_EQ(::waitpid(*pid, &status, 0), *pid);
    std::ifstream in(name);
    std::stringstream text;
    text << in.rdbuf();
    // Standard input was the null device, so `read` saw end of file at once.
    EXPECT_EQ(text.str(), "out:\nerr\nlate\n");
    ::unlink(name);
    ::unlink(release.c_str());
}

}  // namespace
}  // namespace vesk
