/*
 * Exercises the copying of a request body from a source into an open file at a given position.
 * Scripted sources supply bytes in small pieces, end early or fail with an error, and each test
 * then checks how the reception ended, how many bytes were written and, where it matters, what the
 * file holds. The outcomes are kept apart: a body cut short or a stop is a successful result with
 * its own reception value, while a failed write is a storage error.
 */
#include "storage/body_reception.hpp"

#include <fcntl.h>

#include <gtest/gtest.h>

#include "platform/unique_fd.hpp"
#include "support/scripted_source.hpp"
#include "support/storage_fixture.hpp"

namespace vesk {
namespace {

using testing::read_file;
using testing::ScriptedSource;
using testing::TemporaryDirectory;
using testing::write_file;

std::string pattern(std::size_t size) {
    std::string bytes(size, '\0');
    // Since 7 and 26 share no factor, the letters repeat only after 26 bytes (a, h, o, v, c and so
    // on), so a piece written at the wrong place is likely to show.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + (i * 7) % 26);
    return bytes;
}

class BodyReceptionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        write_file(path, "0123456789");
        file.reset(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
        ASSERT_TRUE(file);
    }

    TemporaryDirectory directory;
    // Built from directory, so it must stay declared after it: members are initialised in
    // declaration order.
    std::filesystem::path path = directory.path() / "target.data";
    UniqueFd file;
};

TEST_F(BodyReceptionTest, CopiesExactlyTheLengthAtThePositionThroughABoundedBuffer) {
    const std::string body = pattern(300'000);
    ScriptedSource source(body + "bytes of whatever follows", 1000);
    // Position 4 keeps the first four of the ten bytes from SetUp, and the length stops the copy
    // before the extra text in the source.
    auto received = receive_body_into_file(real_file_system(), source, file.get(), 4, body.size());
    ASSERT_TRUE(received);
    EXPECT_EQ(received->reception, Reception::Whole);
    EXPECT_EQ(received->written, body.size());
    EXPECT_EQ(read_file(path), "0123" + body);
    EXPECT_LE(source.largest_request, kBodyBufferSize);
}

TEST_F(BodyReceptionTest, ABodyThatEndsOrFailsEarlyIsIncompleteWithWhatArrived) {
    ScriptedSource ended("abc");
    auto short_body = receive_body_into_file(real_file_system(), ended, file.get(), 0, 8);
    ASSERT_TRUE(short_body);
    EXPECT_EQ(short_body->reception, Reception::Incomplete);
    EXPECT_EQ(short_body->written, 3u);

    // A stalled or reset connection fails the read: still the client's doing, not the store's.
    ScriptedSource reset("wxyz", 2, "Resource temporarily unavailable (os error 11)");
    // Writes from position 0 again, over the abc of the first part. Two reads of 2 bytes arrive
    // before the error, so 4 are written and the original 456789 remains behind them.
    auto failed = receive_body_into_file(real_file_system(), reset, file.get(), 0, 8);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->reception, Reception::Incomplete);
    EXPECT_EQ(failed->written, 4u);
    EXPECT_EQ(read_file(path), "wxyz456789");
}

TEST_F(BodyReceptionTest, AStopRequestEndsTheCopyBeforeTheNextReadOrAfterAWokenOne) {
    bool stop = false;
    ScriptedSource source(pattern(100), 10);
    int reads_before_stop = 3;
    const auto stop_requested = [&] {
        // The request turns true once three reads of 10 bytes are done. The third piece is still
        // written, giving 30, and no fourth read starts.
        if (source.reads == reads_before_stop) stop = true;
        return stop;
    };
    auto stopped =
        receive_body_into_file(real_file_system(), source, file.get(), 0, 100, stop_requested);
    ASSERT_TRUE(stopped);
    EXPECT_EQ(stopped->reception, Reception::Stopped);
    EXPECT_EQ(stopped->written, 30u);
    EXPECT_EQ(source.reads, 3);

    // A read that fails because the stop woke it counts as stopped, not as an incomplete body.
    stop = false;
    reads_before_stop = 1;
    // With no bytes to give, the first read fails. The stop is still false before that read and
    // true after it, so it has to be asked again once a read fails.
    ScriptedSource woken("", 10, "Bad file descriptor (os error 9)");
    auto interrupted = receive_body_into_file(real_file_system(), woken, file.get(), 0, 100, [&] {
        if (woken.reads == reads_before_stop) stop = true;
        return stop;
    });
    ASSERT_TRUE(interrupted);
    EXPECT_EQ(interrupted->reception, Reception::Stopped);
}

TEST_F(BodyReceptionTest, OnlyAFailedWriteIsTheStoresFailure) {
    // Reading from the source works here, but writing to a descriptor opened read-only fails,
    // which leaves the write as the sole cause of the error.
    UniqueFd read_only(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(read_only);
    ScriptedSource source("abc");
    auto received = receive_body_into_file(real_file_system(), source, read_only.get(), 0, 3);
    ASSERT_FALSE(received);
    EXPECT_EQ(received.error().kind(), StorageErrorKind::Io);
}

}  // namespace
}  // namespace vesk
