/*
 * Checks when linger_before_close returns: once the client closes, once the time limit has passed,
 * or once the byte limit is reached. The linger runs on its own thread while the test plays the
 * client, and each test sets the other limits so high that one cause alone can end it in time.
 */
#include "server/lingering_close.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "support/loopback.hpp"

namespace vesk {
namespace {

using namespace std::chrono_literals;

struct Connection {
    UniqueFd client;
    UniqueFd server;
};

// One thread can do both ends, because the kernel completes the connection in the listen queue
// before accept4 is called.
Connection connect_pair() {
    test::Listening listening = test::listen_loopback();
    UniqueFd client = test::connect_loopback(listening.port);
    UniqueFd server(::accept4(listening.socket.get(), nullptr, nullptr, SOCK_CLOEXEC));
    EXPECT_TRUE(server);
    return {std::move(client), std::move(server)};
}

// Lingers on the server side on a thread of its own; the future is ready once it returns.
std::future<void> linger_on(const UniqueFd& server, LingerLimits limits) {
    // Captures the bare descriptor number, not its ownership, so the connection must stay open
    // until the future is ready.
    return std::async(std::launch::async, [fd = server.get(), limits] {
        linger_before_close(fd, system_clock(), limits);
    });
}

TEST(LingeringClose, TheClientSeesTheAnswerEndAndTheLingerEndsWhenItCloses) {
    Connection connection = connect_pair();
    test::send_text(connection.client, "a body the server never read");
    test::send_text(connection.server, "answer");
    std::future<void> lingering = linger_on(connection.server, {.time = 60s, .bytes = 1 << 20});

    // The answer is followed by the end of the stream, not by a reset.
    EXPECT_EQ(test::read_until_closed(connection.client), "answer");
    test::send_text(connection.client, "more of the body");
    // Still waiting although more bytes came in: data from the client does not end the linger,
    // closing does.
    EXPECT_EQ(lingering.wait_for(100ms), std::future_status::timeout);
    connection.client.reset();
    EXPECT_EQ(lingering.wait_for(10s), std::future_status::ready);
}

TEST(LingeringClose, ASilentClientIsGivenUpAfterTheTimeLimit) {
    Connection connection = connect_pair();
    std::future<void> lingering = linger_on(connection.server, {.time = 200ms, .bytes = 1 << 20});
    EXPECT_EQ(lingering.wait_for(10s), std::future_status::ready);
}

TEST(LingeringClose, AClientThatNeverStopsSendingIsGivenUpAfterTheByteLimit) {
    Connection connection = connect_pair();
    std::atomic<bool> done{false};
    std::thread sender([&] {
        const std::string filler(1 << 16, 'x');
        while (!done.load()) {
            // Polling for 20 ms at a time and sending without blocking lets the thread notice done
            // even when nobody reads any more; otherwise the join could hang.
            pollfd writable{.fd = connection.client.get(), .events = POLLOUT, .revents = 0};
            if (::poll(&writable, 1, 20) <= 0) continue;
            if (::send(connection.client.get(), filler.data(), filler.size(),
                       MSG_NOSIGNAL | MSG_DONTWAIT) < 0 &&
                errno != EAGAIN)
                return;
        }
    });
    // The wait below is shorter than the 60 s limit, so a timely end must come from the 4 MiB
    // limit.
    std::future<void> lingering = linger_on(connection.server, {.time = 60s, .bytes = 4 << 20});
    EXPECT_EQ(lingering.wait_for(20s), std::future_status::ready);
    done.store(true);
    sender.join();
}

}  // namespace
}  // namespace vesk
