#pragma once

#include <string_view>
#include <vector>

namespace vesk {

// The words of `text` separated by runs of white space (Unicode as well as ASCII), in order.
// The views point into `text`.
std::vector<std::string_view> split_words(std::string_view text);

// The lines of `text` without their "\n" or "\r\n" endings; a final line ending adds no line.
std::vector<std::string_view> split_lines(std::string_view text);

}  // namespace vesk
