#pragma once
// The status-bar item's envelope, drawn by coverage sampling: 44 by 44 RGBA pixels, rows from
// the top, red, green and blue 0 and the coverage in alpha (a template image the system tints).
#include <cstdint>
#include <vector>

namespace glyph {

inline constexpr int SIDE = 44;

// 7,744 bytes; with the recording dot at the lower right when `recording`.
std::vector<std::uint8_t> image(bool recording);

}  // namespace glyph
