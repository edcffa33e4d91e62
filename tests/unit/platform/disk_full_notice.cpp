/*
 * Recognises writes that failed because the disk is full and logs this once per spell.
 * write_failed returns whether the failure was of that kind, and write_succeeded ends the spell.
 * The capture is created before the calls so that it collects their lines.
 */
#include "platform/disk_full_notice.hpp"

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/log.hpp"

namespace vesk {
namespace {

const std::string kNoSpace = "No space left on device (os error 28)";

TEST(DiskFullNoticeTest, IsSaidOncePerSpellOfFailedWrites) {
    log::Capture capture;
    DiskFullNotice notice;
    EXPECT_TRUE(notice.write_failed(kNoSpace));
    // Still true although no second line is logged: the result tells the kind of failure, not
    // whether it was said.
    EXPECT_TRUE(notice.write_failed(kNoSpace));
    // Success ends the spell, and repeating it changes nothing. The quota failure then opens a new
    // one, which the last failure joins: four failures, two lines.
    notice.write_succeeded();
    notice.write_succeeded();
    EXPECT_TRUE(notice.write_failed("Disk quota exceeded (os error 122)"));
    EXPECT_TRUE(notice.write_failed(kNoSpace));
    EXPECT_EQ(capture.lines(),
              (std::vector<std::string>{
                  "! The disk is full: " + kNoSpace + ". Writes fail until space is freed.",
                  "! The disk is full: Disk quota exceeded (os error 122). Writes fail until "
                  "space is freed."}));
}

TEST(DiskFullNoticeTest, OtherFailuresAreLeftToTheCaller) {
    log::Capture capture;
    DiskFullNotice notice;
    notice.write_succeeded();
    EXPECT_FALSE(notice.write_failed("Operation not permitted (os error 1)"));
    EXPECT_TRUE(capture.lines().empty());
    // Nor do they open a spell: the first full disk after them is said.
    EXPECT_TRUE(notice.write_failed(kNoSpace));
    EXPECT_EQ(capture.lines().size(), 1u);
}

TEST(DiskFullNoticeTest, AFailedSystemCallIsToldByItsErrorNumber) {
    log::Capture capture;
    DiskFullNotice notice;
    EXPECT_FALSE(notice.write_failed(OsError{EIO}));
    // The first full-disk error of the spell supplies the wording. ENOSPC after it belongs to the
    // same spell and adds no line.
    EXPECT_TRUE(notice.write_failed(OsError{EDQUOT}));
    EXPECT_TRUE(notice.write_failed(OsError{ENOSPC}));
    EXPECT_EQ(capture.lines(), std::vector<std::string>{"! The disk is full: Disk quota exceeded "
                                                        "(os error 122). Writes fail until space "
                                                        "is freed."});
}

}  // namespace
}  // namespace vesk
