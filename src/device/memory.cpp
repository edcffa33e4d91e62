/*
 * Scans the kernel's meminfo text and picks out two lines by their label. Each figure starts at 0
 * and changes only when its line turns up, so one can be known without the other.
 */
#include "device/memory.hpp"

#include <limits>

#include "platform/numbers.hpp"
#include "platform/read_text_file.hpp"
#include "platform/text.hpp"

namespace vesk {

namespace {

// The second field of a meminfo line, a count of kibibytes, in bytes; 0 when missing or garbled.
std::uint64_t kibibytes_field(const std::vector<std::string_view>& fields) {
    if (fields.size() < 2) return 0;
    const auto kibibytes = parse_unsigned<std::uint64_t>(fields[1]);
    if (!kibibytes) return 0;
    std::uint64_t bytes = 0;
    // Saturates on overflow, since a wrapped product could pass for a small but believable size.
    // Normally 2048 gives 2097152.
    if (__builtin_mul_overflow(*kibibytes, std::uint64_t{1024}, &bytes))
        return std::numeric_limits<std::uint64_t>::max();
    return bytes;
}

}  // namespace

MemoryFigures memory_figures(const ProbeRoots& roots) {
    const auto text = read_text_file(roots.proc / "meminfo");
    if (!text) return {};
    MemoryFigures figures;
    // The lines and fields are views into `text`, which must outlive the loop.
    for (const std::string_view line : split_lines(*text)) {
        const auto fields = split_whitespace(line);
        if (fields.empty()) continue;
        if (fields[0] == "MemTotal:") {
            figures.total_bytes = kibibytes_field(fields);
        } else if (fields[0] == "MemAvailable:") {
            figures.available_bytes = kibibytes_field(fields);
        }
    }
    return figures;
}

}  // namespace vesk
