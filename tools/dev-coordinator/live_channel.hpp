#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>

namespace dev_coordinator {

// What a test asks an open WebSocket to do next.
struct LiveCommand {
    enum class Kind { Text, Binary, Close, Drop };
    Kind kind = Kind::Text;
    std::string payload;
};

// The queue between the control API and the thread that owns one WebSocket connection.
class LiveChannel {
  public:
    explicit LiveChannel(std::string session_token) : session_token_(std::move(session_token)) {}

    const std::string& session_token() const { return session_token_; }
    void push(LiveCommand command);
    // Blocks until a command is queued.
    LiveCommand next();

  private:
    std::string session_token_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<LiveCommand> commands_;
};

}  // namespace dev_coordinator
