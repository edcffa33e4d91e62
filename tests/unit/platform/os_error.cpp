/*
 * Pins the text that a system error number turns into, and how a full file system is recognised
 * later from that text alone.
 */
#include "platform/os_error.hpp"

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

namespace vesk {
namespace {

TEST(OsErrorTest, MessagesNameTheErrorAndItsNumber) {
    EXPECT_EQ(os_error_message(ENOSPC), "No space left on device (os error 28)");
}

TEST(OsErrorTest, AFileSystemWithoutRoomIsToldByItsMessage) {
    struct Case {
        std::string message;
        bool full;
    };
    // The error has to stand at the end of the message: a prefix still counts, but with " while
    // copying" after it the same ENOSPC text gives false.
    const Case cases[] = {
        {os_error_message(ENOSPC), true},
        {os_error_message(EDQUOT), true},
        {"Could not write the record: " + os_error_message(ENOSPC), true},
        {os_error_message(EIO), false},
        {os_error_message(EFBIG), false},
        {os_error_message(ENOSPC) + " while copying", false},
        {"Allocated storage is full.", false},
        {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(reports_full_disk(c.message), c.full) << c.message;
}

}  // namespace
}  // namespace vesk
