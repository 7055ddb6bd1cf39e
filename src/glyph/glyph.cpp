/*
 * Rasterises the envelope icon: image tests a 4 by 4 grid of points inside each pixel with covered
 * and turns the share of hits into alpha. covered joins signed distances to a rounded-rectangle
 * outline, to the two flap strokes (via segment_distance) and, when recording, to a filled dot.
 */
#include "glyph/glyph.h"

#include <algorithm>
#include <cmath>

namespace glyph {
namespace {

// Distance from p to the segment a-b whose squared length is 269 (both flap strokes).
float segment_distance(float px, float py, float ax, float ay, float bx, float by) {
  float dx = bx - ax, dy = by - ay;
  float t = ((px - ax) * dx + (py - ay) * dy) / 269.0f;
  // Clamping keeps the nearest point on the segment, so past either end the distance is measured
  // to that endpoint.
  t = std::clamp(t, 0.0f, 1.0f);
  float cx = ax + t * dx - px, cy = ay + t * dy - py;
  return std::sqrt(cx * cx + cy * cy);
}

bool covered(float px, float py, bool recording) {
  if (recording) {
    // A filled disc of radius 6 (36 is its square) around (34, 34).
    float dx = px - 34.0f, dy = py - 34.0f;
    if (dx * dx + dy * dy <= 36.0f) return true;
  }
  // The outline of a rounded rectangle, centred on (22, 22), 3.2 pixels wide.
  float qx = std::fabs(px - 22.0f) - 12.5f;
  float qy = std::fabs(py - 22.0f) - 8.0f;
  float ox = std::max(qx, 0.0f), oy = std::max(qy, 0.0f);
  float d = std::sqrt(ox * ox + oy * oy) + std::min(std::max(qx, qy), 0.0f) - 4.5f;
  if (std::fabs(d) <= 1.6f) return true;
  float flap = std::min(segment_distance(px, py, 9.0f, 14.0f, 22.0f, 24.0f),
                        segment_distance(px, py, 22.0f, 24.0f, 35.0f, 14.0f));
  return flap <= 1.6f;
}

}  // namespace

std::vector<std::uint8_t> image(bool recording) {
  std::vector<std::uint8_t> rgba(SIDE * SIDE * 4, 0);
  for (int y = 0; y < SIDE; ++y) {
    for (int x = 0; x < SIDE; ++x) {
      int hits = 0;
      for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
          hits += covered(static_cast<float>(x) + (static_cast<float>(i) + 0.5f) * 0.25f,
                          static_cast<float>(y) + (static_cast<float>(j) + 0.5f) * 0.25f,
                          recording);
      // Sixteen samples per pixel: 8 hits give floor(127.5 + 0.5) = 128, and 16 give 255. Only
      // alpha is written, so red, green and blue stay 0.
      float alpha = std::floor(static_cast<float>(hits) * 0.0625f * 255.0f + 0.5f);
      rgba[(y * SIDE + x) * 4 + 3] = static_cast<std::uint8_t>(std::min(alpha, 255.0f));
    }
  }
  return rgba;
}

}  // namespace glyph
