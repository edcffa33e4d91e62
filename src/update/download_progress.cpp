/*
 * Formats a byte count as status text and draws it over the previous one on the same line.
 * update() drops a call that comes too soon or would show the same text, and remembers the time
 * and text of the last draw. clear(), which the destructor also runs, erases the line only while
 * one is drawn.
 */
#include "update/download_progress.hpp"

#include <unistd.h>

#include "platform/sizes.hpp"

namespace vesk {

namespace {

// Redrawing for every received piece would flood a slow terminal.
constexpr auto kRedrawInterval = std::chrono::milliseconds(100);
constexpr const char* kClearLine = "\r\x1b[2K";

}  // namespace

std::string progress_text(std::uint64_t received, std::uint64_t total) {
    std::string text = "Downloading update: " + format_size(received);
    if (total > 0) {
        // The percentage caps the count at the total, so 5 of 4 bytes gives 100, and the cast
        // truncates: 999 of 1000 gives 99.
        const std::uint64_t shown = received < total ? received : total;
        const auto percent =
            static_cast<unsigned>(static_cast<double>(shown) * 100.0 / static_cast<double>(total));
        text += " of " + format_size(total) + " (" + std::to_string(percent) + "%)";
    }
    return text;
}

DownloadProgress::DownloadProgress(const Clock& clock, std::FILE* stream)
    : clock_(clock), stream_(stream), enabled_(::isatty(::fileno(stream)) == 1) {}

DownloadProgress::~DownloadProgress() {
    clear();
}

void DownloadProgress::update(std::uint64_t received, std::uint64_t total) {
    if (!enabled_) return;
    const auto now = clock_.monotonic();
    const bool finished = total > 0 && received >= total;
    // A finished download skips the interval, so the line can reach 100%.
    if (drawn_ && !finished && now - last_draw_ < kRedrawInterval) return;
    std::string text = progress_text(received, total);
    if (drawn_ && text == last_text_) return;
    std::fprintf(stream_, "%s%s", kClearLine, text.c_str());
    std::fflush(stream_);
    drawn_ = true;
    last_draw_ = now;
    last_text_ = std::move(text);
}

void DownloadProgress::clear() {
    if (!drawn_) return;
    std::fputs(kClearLine, stream_);
    std::fflush(stream_);
    drawn_ = false;
}

}  // namespace vesk
