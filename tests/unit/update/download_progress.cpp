/*
 * Checks the wording of the download progress line and the moments at which it is drawn. A
 * pseudo-terminal makes DownloadProgress behave as on a real screen, and the helper returns each
 * byte that reached it, so tests compare whole escape sequences. Time comes from a manual clock,
 * which makes the redraw interval exact.
 */
#include "update/download_progress.hpp"

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

#include <pty.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/manual_clock.hpp"

namespace vesk {
namespace {

using namespace std::chrono_literals;
using testing::ManualClock;

// What a terminal shows of the progress that `draw` makes.
std::string drawn_on_a_terminal(const std::function<void(DownloadProgress&)>& draw,
                                const Clock& clock) {
    int controller = -1;
    int terminal = -1;
    // A failure returns text that matches no expected output, so the calling test fails and shows
    // why.
    if (::openpty(&controller, &terminal, nullptr, nullptr, nullptr) != 0) return "no terminal";
    // The stream takes over the descriptor, so fclose below closes the terminal side too.
    std::FILE* stream = ::fdopen(terminal, "w");
    {
        // The inner scope runs the destructor while the stream is still open. When a test has not
        // called clear(), the destructor erases the line, which the redraw test expects as its
        // last sequence.
        DownloadProgress progress(clock, stream);
        draw(progress);
    }
    // This has to come before reading: it flushes the stream and closes the terminal side, after
    // which read on the controller drains what is left and then fails, ending the loop. With the
    // terminal side open, read would block.
    std::fclose(stream);
    std::string seen;
    char buffer[512];
    for (ssize_t got; (got = ::read(controller, buffer, sizeof buffer)) > 0;)
        seen.append(buffer, static_cast<std::size_t>(got));
    ::close(controller);
    return seen;
}

TEST(ProgressText, ShowsTotalAndPercentOnlyWhenKnown) {
    EXPECT_EQ(progress_text(512, 0), "Downloading update: 512 B");
    // 1536 KiB is 1.5 MiB, half of 3 MiB. A total of 0, as above, means unknown and drops both the
    // total and the percentage.
    EXPECT_EQ(progress_text(1536 * 1024, 3 * 1024 * 1024),
              "Downloading update: 1.5 MiB of 3.0 MiB (50%)");
    EXPECT_EQ(progress_text(3 * 1024 * 1024, 3 * 1024 * 1024),
              "Downloading update: 3.0 MiB of 3.0 MiB (100%)");
}

TEST(DownloadProgress, WritesNothingWhenTheStreamIsNotATerminal) {
    std::FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    {
        DownloadProgress progress(system_clock(), file);
        progress.update(10, 100);
        progress.update(100, 100);
        progress.clear();
    }
    // The position counts buffered bytes as well, so even an unflushed write would show.
    EXPECT_EQ(std::ftell(file), 0);
    std::fclose(file);
}

TEST(DownloadProgress, RewritesOneTerminalLineAndClearsIt) {
    const ManualClock clock;
    const std::string seen = drawn_on_a_terminal(
        [](DownloadProgress& progress) {
            progress.update(0, 2048);
            progress.update(2048, 2048);  // the last update is always drawn
            progress.clear();
        },
        clock);
    // The carriage return and "\x1b[2K" go to the line's start and erase it. After clear() the
    // destructor adds nothing, hence a single erase at the end.
    EXPECT_EQ(seen,
              "\r\x1b[2KDownloading update: 0 B of 2.0 KiB (0%)"
              "\r\x1b[2KDownloading update: 2.0 KiB of 2.0 KiB (100%)"
              "\r\x1b[2K");
}

TEST(DownloadProgress, RedrawsAtMostOncePerTenthOfASecond) {
    ManualClock clock;
    const std::string seen = drawn_on_a_terminal(
        [&clock](DownloadProgress& progress) {
            progress.update(0, 4096);
            // At 99 ms the update is skipped, and at exactly 100 ms after the last drawing one is
            // drawn. The skipped update does not restart the interval, or the third would come
            // only 1 ms after it and be skipped too.
            clock.advance(99ms);
            progress.update(1024, 4096);  // too soon
            clock.advance(1ms);
            progress.update(2048, 4096);
        },
        clock);
    EXPECT_EQ(seen,
              "\r\x1b[2KDownloading update: 0 B of 4.0 KiB (0%)"
              "\r\x1b[2KDownloading update: 2.0 KiB of 4.0 KiB (50%)"
              "\r\x1b[2K");
}

}  // namespace
}  // namespace vesk
