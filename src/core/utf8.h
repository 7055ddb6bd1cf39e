#pragma once
// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
#include <cstddef>
#include <string_view>

namespace core {

// The length of the well-formed sequence at the start of `s`, or 0 (also for an empty `s`).
std::size_t utf8_sequence_length(std::string_view s);
bool valid_utf8(std::string_view s);

}  // namespace core
