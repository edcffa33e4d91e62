#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace dev_coordinator {

// What a test asks an open WebSocket to do next.
struct LiveCommand {
    enum class Kind { Text, Binary, Ping, Close, Drop };
    Kind kind = Kind::Text;
    std::string payload;
};

// The queue between the control API and the thread that owns one WebSocket connection.
class LiveChannel {
  public:
    explicit LiveChannel(std::string session_token) : session_token_(std::move(session_token)) {}

    const std::string& session_token() const { return session_token_; }
    // Called with every push, after the command is queued; the connection's thread drains the
    // queue when woken.
    void on_push(std::function<void()> wake);
    void push(LiveCommand command);
    std::optional<LiveCommand> take();

  private:
    std::string session_token_;
    std::mutex mutex_;
    std::function<void()> wake_;
    std::deque<LiveCommand> commands_;
};

}  // namespace dev_coordinator
