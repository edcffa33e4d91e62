#include "platform/log.hpp"

#include <algorithm>
#include <cstdio>
#include <mutex>

#include "platform/terminal_colour.hpp"
#include "platform/text.hpp"

namespace vesk::log {

namespace {

// One lock for the capture list and every capture's lines, so that a line is either kept by the
// capture that is newest when it is logged or written, never lost between the two.
std::mutex& capture_mutex() {
    static std::mutex mutex;
    return mutex;
}

std::vector<std::vector<std::string>*>& captures() {
    static std::vector<std::vector<std::string>*> list;
    return list;
}

// Messages carry outside text (a coordinator's error, a client's id), so control characters are
// written as escapes rather than reaching the terminal.
void emit(std::FILE* stream, terminal::Colour colour, std::string_view mark,
          std::string_view raw_message) {
    const std::string message = printable(raw_message);
    {
        std::lock_guard lock(capture_mutex());
        if (!captures().empty()) {
            std::string line(mark);
            line += ' ';
            line += message;
            captures().back()->push_back(std::move(line));
            return;
        }
    }
    std::string line = terminal::paint(colour, mark);
    line += ' ';
    line += message;
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stream);
    std::fflush(stream);
}

}  // namespace

void success(std::string_view message) {
    emit(stdout, terminal::Colour::Success, "✓", message);
}

void warning(std::string_view message) {
    emit(stderr, terminal::Colour::Warning, "!", message);
}

void error(std::string_view message) {
    emit(stderr, terminal::Colour::Error, "✗", message);
}

Capture::Capture() {
    std::lock_guard lock(capture_mutex());
    captures().push_back(&lines_);
}

Capture::~Capture() {
    std::lock_guard lock(capture_mutex());
    std::erase(captures(), &lines_);
}

std::vector<std::string> Capture::lines() const {
    std::lock_guard lock(capture_mutex());
    return lines_;
}

}  // namespace vesk::log
