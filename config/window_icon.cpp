/*
 * Computes a 32 by 32 icon, four bytes per pixel and row by row, into a static array filled on the
 * first call, by testing each pixel's centre against a disc and two line segments.
 */
#include <algorithm>
#include <array>
#include <cmath>

#include "config/app_configuration.h"

namespace vorla::config {

namespace {

constexpr std::uint32_t SIZE = 32;

double distance_to_segment(double px, double py, double ax, double ay, double bx, double by) {
  const double dx = bx - ax, dy = by - ay;
  // Position of the nearest point along the line, 0 at a and 1 at b. Clamping keeps it on the
  // segment, which rounds the stroke ends. The two ends must differ, or this divides by zero.
  double t = ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy);
  t = std::clamp(t, 0.0, 1.0);
  return std::hypot(px - (ax + t * dx), py - (ay + t * dy));
}

// A white "V" on an indigo disc, drawn once.
std::array<std::uint8_t, SIZE * SIZE * 4> draw() {
  std::array<std::uint8_t, SIZE * SIZE * 4> px{};
  for (std::uint32_t y = 0; y < SIZE; ++y) {
    for (std::uint32_t x = 0; x < SIZE; ++x) {
      const double cx = x + 0.5, cy = y + 0.5;
      std::uint8_t* p = &px[(y * SIZE + x) * 4];
      // Skipped pixels keep the zeros from px{}, alpha included.
      if (std::hypot(cx - 16.0, cy - 16.0) > 15.5) continue;  // transparent corner
      // A limit of 2 on either side makes strokes 4 pixels wide, meeting at (16, 23.5).
      const bool stroke = std::min(distance_to_segment(cx, cy, 9.5, 9.0, 16.0, 23.5),
                                   distance_to_segment(cx, cy, 22.5, 9.0, 16.0, 23.5)) < 2.0;
      p[0] = stroke ? 0xff : 0x4f;
      p[1] = stroke ? 0xff : 0x46;
      p[2] = stroke ? 0xff : 0xe5;
      p[3] = 0xff;
    }
  }
  return px;
}

}  // namespace

WindowIcon window_icon() {
  static const std::array<std::uint8_t, SIZE* SIZE* 4> pixels = draw();
  return {SIZE, SIZE, pixels};
}

}  // namespace vorla::config
