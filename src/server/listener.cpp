#include "server/listener.hpp"

#include <cerrno>
#include <exception>
#include <string>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include "platform/log.hpp"
#include "platform/named_thread.hpp"
#include "platform/os_error.hpp"
#include "server/http_response.hpp"
#include "server/lingering_close.hpp"
#include "server/worker_pool.hpp"

namespace vesk {

#if defined(__SANITIZE_ADDRESS__)
#define VESK_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VESK_ADDRESS_SANITIZER 1
#endif
#endif

// Measured with bench/http/stack: an HTTPS request through libcurl and OpenSSL followed by strict
// JSON decoding, the deepest work a handler does, peaks at about 14 KiB of stack. 256 KiB leaves
// ample headroom while keeping thread creation cheap (8 MiB default stacks roughly halve the rate
// of short requests). AddressSanitizer's redzones and fake frames need far more.
#ifdef VESK_ADDRESS_SANITIZER
const std::size_t kServerThreadStackSize = 2 * 1024 * 1024;
#else
const std::size_t kServerThreadStackSize = 256 * 1024;
#endif

namespace {

constexpr std::string_view kListenerThreadName = "ostrel-vesk-listener";
constexpr std::string_view kWorkerThreadName = "ostrel-vesk-client";

using SharedContext = std::shared_ptr<const ServerContext>;

// Errors that Linux reports from accept for a connection that failed before it was taken; the
// listening socket itself is fine.
bool is_transient_accept_error(int error) {
    switch (error) {
        case ECONNABORTED:
        case EPROTO:
        case ENETDOWN:
        case ENOPROTOOPT:
        case EHOSTDOWN:
        case ENONET:
        case EHOSTUNREACH:
        case EOPNOTSUPP:
        case ENETUNREACH:
        case EINTR:
            return true;
        default:
            return false;
    }
}

// The process or the machine is short of descriptors, socket buffers or memory. The pending
// connection stays queued and is taken once some are free again, so the loop waits instead of
// giving up.
bool is_resource_shortage(int error) {
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

// Logs the first shortage of a spell and nothing more until the loop has taken every waiting
// connection, so a node under pressure does not flood its log twenty times a second.
class ShortageLog {
  public:
    void report(std::string_view what, std::string_view message) {
        if (reported_) return;
        reported_ = true;
        log::warning(std::string(what) + ": " + std::string(message) + "; retrying");
    }
    void caught_up() { reported_ = false; }

  private:
    bool reported_ = false;
};

// Waits one poll interval, or less when the node is told to stop meanwhile.
void back_off(const ServerContext& context) {
    context.stop->wait_for(context.accept_poll_interval);
}

// A peer that resets the connection while a file is sent to it must not end the process. Workers
// are reused, so each thread blocks the signal once.
void ignore_broken_pipe_on_this_thread() {
    thread_local bool blocked = false;
    if (std::exchange(blocked, true)) return;
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

void serve_connection(UniqueFd connection, const ServerContext& context) {
    ignore_broken_pipe_on_this_thread();
    Status outcome;
    try {
        auto request = read_request(std::move(connection), context.request_timing);
        if (!request) {
            outcome = fail(std::move(request.error()));
        } else if (*request) {
            Request& served = **request;
            outcome = context.handler(served);
            // Answered before its body was all read: the client may still be sending it.
            if (outcome && served.body.remaining() > 0)
                linger_before_close(served.response.fd(), *context.request_timing.clock,
                                    {.time = context.request_timing.linger_time});
        }
    } catch (const std::exception& failure) {
        outcome = fail(failure.what());
    } catch (...) {
        outcome = fail("the request handler failed");
    }
    if (!outcome) log::warning("request failed: " + outcome.error());
}

void refuse_busy(UniqueFd connection) {
    ResponseStream stream(std::move(connection));
    (void)respond_error(stream, 503, "Vesk is busy; retry shortly.");
}

// Counts the connection in unless the cap is reached; one compare-and-swap loop, so the cap holds
// across all accept threads.
bool admit(std::atomic<std::size_t>& active) {
    std::size_t count = active.load();
    for (;;) {
        if (count >= kMaxConnections) return false;
        if (active.compare_exchange_weak(count, count + 1)) return true;
    }
}

// The worker takes the connection over only once it runs, so that a worker that cannot start
// leaves the connection with the caller.
Status start_worker(UniqueFd& connection, const SharedContext& context, WorkerPool& workers) {
    const int fd = connection.get();
    auto started = workers.run([fd, context] {
        serve_connection(UniqueFd(fd), *context);
        context->active_connections->fetch_sub(1);
    });
    if (started) (void)connection.release();
    return started;
}

Status accept_loop(const UniqueFd& listener, const SharedContext& context, WorkerPool& workers) {
    const int flags = ::fcntl(listener.get(), F_GETFL);
    if (flags < 0 || ::fcntl(listener.get(), F_SETFL, flags | O_NONBLOCK) < 0)
        return fail(last_os_error());
    ShortageLog shortage;
    while (!context->stop->stop_requested()) {
        UniqueFd connection(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!connection) {
            const int error = errno;
            if (error == EAGAIN || error == EWOULDBLOCK) {
                shortage.caught_up();
                // Waits for the next connection, but never longer than the poll interval, so the
                // stop signal is seen in time while an incoming connection is taken at once.
                pollfd readiness{.fd = listener.get(), .events = POLLIN, .revents = 0};
                ::poll(&readiness, 1, static_cast<int>(context->accept_poll_interval.count()));
                continue;
            }
            if (is_transient_accept_error(error)) continue;
            if (is_resource_shortage(error)) {
                shortage.report("accepting connections failed", os_error_message(error));
                back_off(*context);
                continue;
            }
            return fail(os_error_message(error));
        }
        // The accepted socket is in blocking mode: Linux does not pass O_NONBLOCK on to it.
        if (!admit(*context->active_connections)) {
            refuse_busy(std::move(connection));
            continue;
        }
        if (auto started = start_worker(connection, context, workers); !started) {
            context->active_connections->fetch_sub(1);
            refuse_busy(std::move(connection));
            shortage.report("starting a connection worker failed", started.error());
            back_off(*context);
            continue;
        }
    }
    return {};
}

struct AcceptOutcome {
    Status status;
    bool panicked = false;
};

}  // namespace

Status serve(std::vector<UniqueFd> listeners, ServerContext context) {
    if (listeners.empty()) return fail("Vesk could not bind a network listener.");
    const auto shared = std::make_shared<const ServerContext>(std::move(context));
    // One pool for all listeners: the connection cap holds across them, and so does the pool's.
    const auto workers =
        WorkerPool::create(kWorkerThreadName, {.max_workers = kMaxConnections,
                                               .stack_size = kServerThreadStackSize,
                                               .idle_limit = shared->worker_idle_limit});
    // Parked workers end when serving does; those still serving a connection finish it first.
    const struct CloseOnReturn {
        WorkerPool& pool;
        ~CloseOnReturn() { pool.close(); }
    } close_workers{*workers};

    std::vector<NamedThread> threads;
    std::vector<std::shared_ptr<AcceptOutcome>> outcomes;
    for (UniqueFd& listener : listeners) {
        auto outcome = std::make_shared<AcceptOutcome>();
        auto thread =
            NamedThread::start(kListenerThreadName, kServerThreadStackSize,
                               [listener = std::move(listener), shared, workers, outcome] {
                                   try {
                                       outcome->status = accept_loop(listener, shared, *workers);
                                   } catch (...) {
                                       outcome->panicked = true;
                                   }
                                   if (outcome->panicked || !outcome->status)
                                       shared->stop->request_stop();
                               });
        // Sockets not yet handed to a thread are closed when `listeners` goes out of scope; the
        // loops already running end on the stop and are joined as `threads` goes.
        if (!thread) {
            shared->stop->request_stop();
            return fail(std::move(thread.error()));
        }
        threads.push_back(std::move(*thread));
        outcomes.push_back(std::move(outcome));
    }

    for (std::size_t i = 0; i < threads.size(); ++i) {
        threads[i].join();
        if (outcomes[i]->panicked) return fail("Vesk listener thread panicked.");
        if (!outcomes[i]->status) return outcomes[i]->status;
    }
    return {};
}

}  // namespace vesk
