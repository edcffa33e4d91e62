// The head deadline of the connection workers, over real loopback sockets with shortened limits:
// a client that trickles its head, each byte well inside the receive time-out, loses its worker
// once the deadline passes; a slow but finished head, and a client that waits before its first
// byte, are served.

#include "server/listener.hpp"

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "server/http_response.hpp"
#include "support/loopback.hpp"

namespace vesk {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kShortReceiveTimeout = 2s;
constexpr auto kShortHeadDeadline = 400ms;
constexpr auto kTrickle = 100ms;

class ServerWithDeadline : public ::testing::Test {
  protected:
    void SetUp() override {
        auto listening = test::listen_loopback();
        port_ = listening.port;
        std::vector<UniqueFd> listeners;
        listeners.push_back(std::move(listening.socket));
        ServerContext context{
            stop_,
            active_,
            [](Request& request) {
                return respond_json(request.response, 200, json::Json{{"path", request.path}});
            },
            {.receive_timeout = kShortReceiveTimeout, .head_deadline = kShortHeadDeadline}};
        done_ =
            std::async(std::launch::async, [listeners = std::move(listeners), context]() mutable {
                return serve(std::move(listeners), std::move(context));
            });
    }
    void TearDown() override {
        stop_->request_stop();
        EXPECT_TRUE(done_.get().has_value());
    }

    bool idle() {
        return test::eventually([this] { return active_->load() == 0; });
    }

    std::uint16_t port_ = 0;
    std::shared_ptr<StopSignal> stop_ = std::make_shared<StopSignal>();
    std::shared_ptr<std::atomic<std::size_t>> active_ =
        std::make_shared<std::atomic<std::size_t>>(0);
    std::future<Status> done_;
};

// Whether the server closed `client` within `wait`; anything it sent is appended to `received`.
bool closed_within(const UniqueFd& client, std::chrono::milliseconds wait, std::string& received) {
    pollfd readable{.fd = client.get(), .events = POLLIN, .revents = 0};
    if (::poll(&readable, 1, static_cast<int>(wait.count())) <= 0) return false;
    char buffer[4096];
    const ssize_t got = ::recv(client.get(), buffer, sizeof buffer, 0);
    if (got > 0) received.append(buffer, static_cast<std::size_t>(got));
    return got <= 0;
}

TEST_F(ServerWithDeadline, TrickledHeadIsCutOffAtTheDeadline) {
    testing::internal::CaptureStderr();
    UniqueFd client = test::connect_loopback(port_);
    // A head that never ends: one more header byte every 100 ms, for at most three seconds.
    const auto first_byte = Clock::now();
    std::string received;
    bool closed = false;
    const std::string opening = "GET /slow HTTP/1.1\r\nX-Slow: ";
    for (std::size_t sent = 0; !closed && Clock::now() - first_byte < 3s; ++sent) {
        const char byte = sent < opening.size() ? opening[sent] : 'x';
        if (::send(client.get(), &byte, 1, MSG_NOSIGNAL) != 1) break;
        closed = closed_within(client, kTrickle, received);
    }
    const auto held = Clock::now() - first_byte;
    EXPECT_TRUE(closed || received.empty());
    EXPECT_GE(held, kShortHeadDeadline - 50ms);
    EXPECT_LT(held, kShortHeadDeadline + 600ms) << "well before the 3 s the client would go on";
    EXPECT_EQ(received, "");
    EXPECT_TRUE(idle());
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "! request failed: Resource temporarily unavailable (os error 11)\n");
}

TEST_F(ServerWithDeadline, SlowButFinishedHeadIsServed) {
    UniqueFd client = test::connect_loopback(port_);
    for (std::string_view piece : {"GET /pieces", " HTTP/1.1\r\n", "Host: node\r\n", "\r\n"}) {
        test::send_text(client, piece);
        std::this_thread::sleep_for(kTrickle / 2);
    }
    EXPECT_TRUE(test::read_until_closed(client).ends_with("{\"path\":\"/pieces\"}"));
}

TEST_F(ServerWithDeadline, TheDeadlineStartsWithTheFirstByte) {
    UniqueFd client = test::connect_loopback(port_);
    std::this_thread::sleep_for(kShortHeadDeadline +
                                200ms);  // idle, but inside the receive time-out
    test::send_text(client, "GET /late HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(test::read_until_closed(client).ends_with("{\"path\":\"/late\"}"));
}

}  // namespace
}  // namespace vesk
