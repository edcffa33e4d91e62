/*
 * Runs serve() over real loopback sockets and judges it from outside: by the bytes a client gets
 * back, the lines on stderr, the names of live threads and the count of active connections.
 * RunningServer puts serve() on a thread of its own and shares a stop signal and that count with
 * it, while roundtrip() plays a client. Connection workers can outlive serve(), so a test whose
 * handler uses its locals waits for the count to reach zero before those locals go away. Thread
 * counts come from /proc and cover the whole process, so workers of an earlier test can show up in
 * a later one.
 */
#include "server/listener.hpp"

#include <dirent.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/named_thread.hpp"
#include "server/http_response.hpp"
#include "support/loopback.hpp"

namespace vesk {
namespace {

using namespace std::chrono_literals;

// serve() on its own thread, on loopback listeners, with the test's handler.
class RunningServer {
  public:
    RunningServer(RequestHandler handler, std::vector<UniqueFd> listeners,
                  std::chrono::milliseconds receive_timeout = 5s,
                  std::chrono::milliseconds worker_idle_limit = 10s) {
        // The context gets the same signal and counter that this object keeps, which is how stop()
        // and active() reach the running server.
        ServerContext context{
            stop_, active_, std::move(handler), {.receive_timeout = receive_timeout}};
        context.worker_idle_limit = worker_idle_limit;
        // launch::async forces a real thread; a deferred task would not start serve() until stop()
        // asked for its result. The lambda is mutable because it moves its captures on into
        // serve().
        done_ = std::async(std::launch::async, [listeners = std::move(listeners),
                                                context = std::move(context)]() mutable {
            return serve(std::move(listeners), std::move(context));
        });
    }
    ~RunningServer() {
        // The future is no longer valid once a test has called stop() itself, so the server is
        // stopped only once. Without a stop here, the destructor of a future made by std::async
        // would wait for a serve() that nobody had told to end.
        if (done_.valid()) (void)stop();
    }

    // Blocks until serve() returns and hands over its status. get() uses up the future, so call
    // this at most once per server.
    Status stop() {
        stop_->request_stop();
        return done_.get();
    }
    const StopSignal& stop_signal() const { return *stop_; }
    std::size_t active() const { return active_->load(); }
    bool finished_within(std::chrono::milliseconds limit) {
        return done_.wait_for(limit) == std::future_status::ready;
    }
    bool idle() {
        // Polls, because a worker may still be finishing when its client has already read the
        // whole answer.
        return test::eventually([this] { return active() == 0; });
    }

  private:
    std::shared_ptr<StopSignal> stop_ = std::make_shared<StopSignal>();
    std::shared_ptr<std::atomic<std::size_t>> active_ =
        std::make_shared<std::atomic<std::size_t>>(0);
    std::future<Status> done_;
};

// Writes the port it listens on to `port`, so a test may read that variable only after the call,
// which here means after the RunningServer has been constructed.
std::vector<UniqueFd> one_listener(std::uint16_t& port) {
    auto listening = test::listen_loopback();
    port = listening.port;
    std::vector<UniqueFd> listeners;
    listeners.push_back(std::move(listening.socket));
    return listeners;
}

// Echoes the path, so that a test can tell which request was answered: GET /4 gives {"path":"/4"}.
Status answer_ok(Request& request) {
    return respond_json(request.response, 200, json::Json{{"path", request.path}});
}

// Closes only the sending side after the request, so the server sees the end of the stream while
// the answer can still come back. It returns when the server closes the connection.
std::string roundtrip(std::uint16_t port, std::string_view request, bool ipv6 = false) {
    UniqueFd client = test::connect_loopback(port, ipv6);
    test::send_text(client, request);
    ::shutdown(client.get(), SHUT_WR);
    return test::read_until_closed(client);
}

std::string current_thread_name() {
    // Room for 15 characters and the terminating null, the longest thread name Linux holds;
    // pthread_getname_np fails with a smaller buffer.
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

// Reads the comm file of each thread in the process and compares whole names, so `name` must
// already be cut to 15 bytes. A thread that ends between the directory read and the open gives no
// line and is not counted.
std::size_t threads_named(std::string_view name) {
    std::size_t count = 0;
    DIR* tasks = ::opendir("/proc/self/task");
    while (dirent* entry = ::readdir(tasks)) {
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string found;
        if (std::getline(comm, found) && found == name) ++count;
    }
    ::closedir(tasks);
    return count;
}

// Threads that share a name appear once here; use threads_named() to count them.
std::set<std::string> thread_names() {
    std::set<std::string> names;
    DIR* tasks = ::opendir("/proc/self/task");
    while (dirent* entry = ::readdir(tasks)) {
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string name;
        if (std::getline(comm, name)) names.insert(name);
    }
    ::closedir(tasks);
    return names;
}

TEST(Listener, EmptySocketListFailsAtOnce) {
    ServerContext context{std::make_shared<StopSignal>(),
                          std::make_shared<std::atomic<std::size_t>>(0), answer_ok};
    // Called directly, without RunningServer: nobody ever requests a stop on this signal, so a
    // serve() that began to wait would hang the test instead of returning the error.
    const Status status = serve({}, std::move(context));
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error(), "Vesk could not bind a network listener.");
}

TEST(Listener, ServesRequestsOnNamedThreads) {
    std::uint16_t port = 0;
    std::promise<std::string> worker_name;
    RunningServer server(
        [&](Request& request) {
            // A promise takes one value, so this test may send only one request; a second would
            // make set_value() throw inside the handler.
            worker_name.set_value(current_thread_name());
            return answer_ok(request);
        },
        one_listener(port));
    const std::string answer = roundtrip(port, "GET /v1/health HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
    EXPECT_TRUE(answer.ends_with("\r\n\r\n{\"path\":\"/v1/health\"}")) << answer;
    EXPECT_EQ(worker_name.get_future().get(),
              "ostrel-vesk-cli");  // the kernel keeps 15 bytes of a name
    // Looked up while the server still runs, since the listener threads end with it.
    EXPECT_TRUE(thread_names().contains("ostrel-vesk-lis"));
    // The handler refers to worker_name, so no connection may be active when the test's locals are
    // destroyed.
    ASSERT_TRUE(server.idle());
}

TEST(Listener, StopSignalEndsEveryAcceptLoopAndWakesEverySleeper) {
    auto v4 = test::listen_loopback(false);
    auto v6 = test::listen_loopback(true);
    std::vector<UniqueFd> listeners;
    listeners.push_back(std::move(v4.socket));
    listeners.push_back(std::move(v6.socket));
    // Time limits of an hour: a stop that waited for any of them would never pass.
    RunningServer server(answer_ok, std::move(listeners), 1h, 1h);
    EXPECT_TRUE(roundtrip(v4.port, "GET /4 HTTP/1.1\r\n\r\n").ends_with("{\"path\":\"/4\"}"));
    EXPECT_TRUE(roundtrip(v6.port, "GET /6 HTTP/1.1\r\n\r\n", true).ends_with("{\"path\":\"/6\"}"));
    // No connection is in progress from here on, so the time measured below is that of the stop
    // alone.
    ASSERT_TRUE(server.idle());
    // Stands for the background threads of a node, which sleep on the same signal.
    std::promise<void> sleeping;
    std::atomic<bool> woken_by_stop = false;
    auto sleeper = NamedThread::start("sleeper", 64 * 1024, [&] {
        sleeping.set_value();
        woken_by_stop = server.stop_signal().wait_for(1h);
    });
    ASSERT_TRUE(sleeper.has_value());
    // Makes sure that the sleeper's thread is running before the stop is requested.
    sleeping.get_future().wait();

    const auto start = std::chrono::steady_clock::now();
    const Status status = server.stop();
    // The join comes before the clock is read, so the elapsed time covers the sleeper's waking
    // too, and woken_by_stop has its final value when it is checked.
    sleeper->join();
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(status.has_value());
    EXPECT_TRUE(woken_by_stop);
    // The loops look at the signal every 50 ms and the sleeper wakes at once; a stop that waited
    // for the sleeper's hour or the server's limits would take far longer than this bound, which
    // no load on the machine comes near.
    EXPECT_LT(elapsed, 1min);
}

// Two promises fix the order: `entered` reports that the handler has the request, and `release`
// holds it there until serve() has returned.
TEST(Listener, ConnectionAcceptedBeforeStopIsStillAnswered) {
    std::uint16_t port = 0;
    std::promise<void> entered;
    std::promise<void> release;
    auto released = release.get_future().share();
    RunningServer server(
        [&, released](Request& request) {
            entered.set_value();
            released.wait();
            return answer_ok(request);
        },
        one_listener(port));
    UniqueFd client = test::connect_loopback(port);
    test::send_text(client, "GET /late HTTP/1.1\r\n\r\n");
    entered.get_future().wait();
    // Must come before the release: the handler is still blocked, so a stop that waited for
    // workers would hang here.
    EXPECT_TRUE(server.stop().has_value());
    release.set_value();
    EXPECT_TRUE(test::read_until_closed(client).ends_with("{\"path\":\"/late\"}"));
    ASSERT_TRUE(server.idle());
}

TEST(Listener, EveryFailedRequestIsClosedUnansweredWithOneLogLine) {
    std::uint16_t port = 0;
    RunningServer server(
        [](Request& request) -> Status {
            if (request.path == "/fail") return fail("Vesk state lock is poisoned.");
            if (request.path == "/throw") throw std::runtime_error("handler broke");
            if (request.path == "/body") {
                auto body = read_json_body(request, 100);
                if (!body) return fail(body.error());
            }
            return answer_ok(request);
        },
        one_listener(port), 300ms);
    struct Case {
        std::string request;
        bool stall;  // keep the connection open instead of closing the sending side
        std::string log_line;
    };
    const Case cases[] = {
        {"GET / HTTP/1.1 x\r\n\r\n", false, "! request failed: Malformed request line.\n"},
        {"GET / HTTP/1.1\r\nbad\r\n\r\n", false, "! request failed: Malformed header.\n"},
        {"GET /a/../b HTTP/1.1\r\n\r\n", false, "! request failed: Malformed path.\n"},
        {"GET / HTTP/1.1\r\nContent-Length: -3\r\n\r\n", false,
         "! request failed: Content-Length is invalid.\n"},
        {"GET / HTTP/1.1\r\nX: " + std::string(32768, 'x') + "\r\n\r\n", false,
         "! request failed: Request headers are too large.\n"},
        {"GET /\xc0 HTTP/1.1\r\n\r\n", false,
         "! request failed: stream did not contain valid UTF-8\n"},
        {"GET / HTTP/1.1\r\n", true,
         "! request failed: Resource temporarily unavailable (os error 11)\n"},
        {"POST /body HTTP/1.1\r\nContent-Length: 10\r\n\r\n{}", false,
         "! request failed: failed to fill whole buffer\n"},
        {"GET /fail HTTP/1.1\r\n\r\n", false, "! request failed: Vesk state lock is poisoned.\n"},
        {"GET /throw HTTP/1.1\r\n\r\n", false, "! request failed: handler broke\n"},
        {"", false, ""},  // closed without a byte: silently
    };
    // One server takes the cases in turn, so a failed request must also leave it able to accept
    // the next one.
    for (const Case& c : cases) {
        testing::internal::CaptureStderr();
        UniqueFd client = test::connect_loopback(port);
        test::send_text(client, c.request);
        if (!c.stall) ::shutdown(client.get(), SHUT_WR);
        EXPECT_EQ(test::read_until_closed(client), "") << c.request.substr(0, 40);
        // The worker writes the log line from its own thread, so the capture is read only after
        // the connection has ended.
        EXPECT_TRUE(server.idle());
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.log_line) << c.request.substr(0, 40);
    }
    EXPECT_TRUE(server.stop().has_value());
}

TEST(Listener, ConnectionCapRefusesTheNextConnectionAtOnce) {
    std::uint16_t port = 0;
    RunningServer server(answer_ok, one_listener(port), 20s);
    std::vector<UniqueFd> held;
    for (std::size_t i = 0; i < kMaxConnections; ++i) held.push_back(test::connect_loopback(port));
    // A connect can succeed before the server has accepted the connection, so the test waits for
    // the count itself to reach the cap.
    ASSERT_TRUE(test::eventually([&] { return server.active() == kMaxConnections; }));

    const auto start = std::chrono::steady_clock::now();
    // Sends nothing: the refusal has to come without a request being read.
    UniqueFd refused = test::connect_loopback(port);
    const std::string busy = test::read_until_closed(refused);
    // Answered at once, not after the 20 s the held connections may wait for their requests.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    // The length of 40 is that of the JSON body: 10 bytes up to the message, 28 for the message
    // and 2 to close it.
    EXPECT_TRUE(
        busy.starts_with("HTTP/1.1 503 Ostrel Vesk Response\r\n"
                         "Content-Type: application/json; charset=utf-8\r\n"
                         "Content-Length: 40\r\n"
                         "Access-Control-Allow-Origin: *\r\n"))
        << busy;
    EXPECT_NE(busy.find("Access-Control-Allow-Private-Network: true\r\nConnection: close\r\n"),
              std::string::npos);
    EXPECT_TRUE(busy.ends_with("\r\n\r\n{\"error\":\"Vesk is busy; retry shortly.\"}")) << busy;
    // The refused connection does not take up a place in the count.
    EXPECT_EQ(server.active(), kMaxConnections);

    held.front().reset();  // its worker sees the end of stream and finishes
    ASSERT_TRUE(test::eventually([&] { return server.active() == kMaxConnections - 1; }));
    EXPECT_TRUE(roundtrip(port, "GET /next HTTP/1.1\r\n\r\n").ends_with("{\"path\":\"/next\"}"));

    held.clear();
    EXPECT_TRUE(server.idle());
    EXPECT_TRUE(server.stop().has_value());
}

// A finished worker parks and serves the next connection on the same thread; once the node
// is idle for the limit, no worker thread is left.
TEST(Listener, WorkersAreReusedAndEndWhenIdle) {
    std::uint16_t port = 0;
    std::mutex mutex;
    std::vector<pid_t> served_by;
    RunningServer server(
        [&](Request& request) {
            // The handler runs on worker threads while the test's own thread reads served_by, so
            // both take the lock.
            std::lock_guard lock(mutex);
            served_by.push_back(::gettid());
            return answer_ok(request);
        },
        one_listener(port), 5s, 2s);
    constexpr std::string_view kWorker = "ostrel-vesk-cli";
    // Workers of servers stopped by earlier tests end on their own time; they are not counted.
    ASSERT_TRUE(test::eventually([&] { return threads_named(kWorker) == 0; }, 10s));
    EXPECT_TRUE(roundtrip(port, "GET /one HTTP/1.1\r\n\r\n").ends_with("{\"path\":\"/one\"}"));
    ASSERT_TRUE(server.idle());
    // The connection is over but its thread remains, parked; this has to be checked within the
    // idle limit of two seconds.
    ASSERT_EQ(threads_named(kWorker), 1u);
    for (const char* path : {"/two", "/three"})
        EXPECT_NE(roundtrip(port, std::string("GET ") + path + " HTTP/1.1\r\n\r\n").find(path),
                  std::string::npos);
    {
        std::lock_guard lock(mutex);
        ASSERT_EQ(served_by.size(), 3u);
        // Each request was accepted after the previous worker had answered; whether it had parked
        // yet decides between reuse and a second thread, never more.
        EXPECT_LE(std::set<pid_t>(served_by.begin(), served_by.end()).size(), 2u);
    }
    // Comes before the stop, so it is the idle limit that ends the workers; ten seconds leave
    // ample room for the two they may stay parked.
    EXPECT_TRUE(test::eventually([&] { return threads_named(kWorker) == 0; }, 10s));
    EXPECT_TRUE(server.stop().has_value());
}

TEST(Listener, StoppingEndsParkedWorkers) {
    std::uint16_t port = 0;
    // With an idle limit of an hour, a parked worker can end in time only because of the stop.
    RunningServer server(answer_ok, one_listener(port), 5s, 1h);
    EXPECT_FALSE(roundtrip(port, "GET /x HTTP/1.1\r\n\r\n").empty());
    ASSERT_TRUE(server.idle());
    EXPECT_TRUE(server.stop().has_value());
    // Polled, because serve() may return before its workers have ended.
    EXPECT_TRUE(test::eventually([] { return threads_named("ostrel-vesk-cli") == 0; }));
}

}  // namespace
}  // namespace vesk
