#pragma once
// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
#include <cstddef>
#include <string>
#include <string_view>

namespace core {

// The length of the well-formed sequence at the start of `s`, or 0 (also for an empty `s`).
std::size_t utf8_sequence_length(std::string_view s);
bool valid_utf8(std::string_view s);
// `s` with every ill-formed part replaced by U+FFFD, one for each maximal subpart (the
// longest start of a well-formed sequence), as Unicode and the WHATWG decoder have it.
std::string make_valid_utf8(std::string_view s);
// `s` without white space (Unicode's White_Space) at either end.
std::string_view trim_white_space(std::string_view s);

}  // namespace core
