#include "update/download_progress.hpp"

#include <cstdio>
#include <string>

#include <pty.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace vesk {
namespace {

TEST(ProgressText, ShowsTotalAndPercentOnlyWhenKnown) {
    EXPECT_EQ(progress_text(512, 0), "Downloading update: 512 B");
    EXPECT_EQ(progress_text(1536 * 1024, 3 * 1024 * 1024),
              "Downloading update: 1.5 MiB of 3.0 MiB (50%)");
    EXPECT_EQ(progress_text(3 * 1024 * 1024, 3 * 1024 * 1024),
              "Downloading update: 3.0 MiB of 3.0 MiB (100%)");
}

TEST(DownloadProgress, WritesNothingWhenTheStreamIsNotATerminal) {
    std::FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    {
        DownloadProgress progress(file);
        progress.update(10, 100);
        progress.update(100, 100);
        progress.clear();
    }
    EXPECT_EQ(std::ftell(file), 0);
    std::fclose(file);
}

TEST(DownloadProgress, RewritesOneTerminalLineAndClearsIt) {
    int controller = -1;
    int terminal = -1;
    ASSERT_EQ(::openpty(&controller, &terminal, nullptr, nullptr, nullptr), 0);
    std::FILE* stream = ::fdopen(terminal, "w");
    ASSERT_NE(stream, nullptr);
    {
        DownloadProgress progress(stream);
        progress.update(0, 2048);
        progress.update(2048, 2048);  // the last update is always drawn
        progress.clear();
    }
    std::fclose(stream);
    std::string seen;
    char buffer[512];
    for (ssize_t got; (got = ::read(controller, buffer, sizeof buffer)) > 0;)
        seen.append(buffer, static_cast<std::size_t>(got));
    ::close(controller);
    EXPECT_EQ(seen,
              "\r\x1b[2KDownloading update: 0 B of 2.0 KiB (0%)"
              "\r\x1b[2KDownloading update: 2.0 KiB of 2.0 KiB (100%)"
              "\r\x1b[2K");
}

}  // namespace
}  // namespace vesk
