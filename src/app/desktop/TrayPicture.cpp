/*
 * Draws the tray picture in memory and picks its colour. TrayPicturePixels supersamples each pixel
 * against two shape tests: insideSquare for the rounded square, and insideV for the V's two
 * strokes, which measure distance with segmentDistance. The share of samples inside the square
 * gives the pixel's alpha. The V's share of those samples blends the state colour toward white.
 */
#include "app/desktop/TrayPicture.h"

#include <algorithm>
#include <cmath>

namespace velkora {

namespace {

// Each pixel is sampled this many times in each direction: the edges of a
// 16-pixel picture need their shades.
constexpr int kSamples = 4;

// Projects the point onto the segment's line and clamps t to 0..1, so points beyond an end measure
// to that end; e.g. (0.5, 0.9) against the first arm gives t = 1.23, clamped to 1, and a distance
// of 0.14 from (0.5, 0.76).
double segmentDistance(double px, double py, double ax, double ay, double bx, double by) {
    const double dx = bx - ax;
    const double dy = by - ay;
    const double t = std::clamp(((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy), 0.0, 1.0);
    return std::hypot(px - (ax + t * dx), py - (ay + t * dy));
}

// In units of the picture's edge (0 to 1).
bool insideSquare(double x, double y) {
    constexpr double kInset = 0.03;
    constexpr double kRadius = 0.22;
    // The nearest point in the box of corner centres, 0.25 to 0.75; only near corners is it
    // farther than the radius, e.g. (0.05, 0.05) lies 0.28 from (0.25, 0.25) and so is outside.
    const double cx = std::clamp(x, kInset + kRadius, 1.0 - kInset - kRadius);
    const double cy = std::clamp(y, kInset + kRadius, 1.0 - kInset - kRadius);
    return x >= kInset && x <= 1.0 - kInset && y >= kInset && y <= 1.0 - kInset &&
           std::hypot(x - cx, y - cy) <= kRadius;
}

bool insideV(double x, double y) {
    // A point is in the V when it lies within half a stroke of either arm; the two arms meet at
    // (0.5, 0.76).
    constexpr double kHalfStroke = 0.085;
    return segmentDistance(x, y, 0.27, 0.26, 0.5, 0.76) <= kHalfStroke ||
           segmentDistance(x, y, 0.73, 0.26, 0.5, 0.76) <= kHalfStroke;
}

} // namespace

std::uint32_t TrayStateColour(TrayState state) {
    switch (state) {
    case TrayState::AllLive:
        return 0x2EB85C;
    case TrayState::SomeSilent:
        return 0xF0A020;
    case TrayState::NoNetwork:
        return 0x8C9199; // grey: nothing is known of any server
    case TrayState::NoneAnswering:
        break;
    }
    // NoneAnswering falls through to this colour, as does any value outside the listed cases.
    return 0xD94040;
}

std::vector<std::uint32_t> TrayPicturePixels(TrayState state, std::int32_t size) {
    // std::max turns a negative size into an empty vector; the loops then never run, since y <
    // size fails at once.
    std::vector<std::uint32_t> pixels(static_cast<std::size_t>(std::max(size, 0)) *
                                      static_cast<std::size_t>(std::max(size, 0)));
    const std::uint32_t colour = TrayStateColour(state);
    const double square[3] = {static_cast<double>((colour >> 16) & 0xFF),
                              static_cast<double>((colour >> 8) & 0xFF),
                              static_cast<double>(colour & 0xFF)};
    for (std::int32_t y = 0; y < size; ++y) {
        for (std::int32_t x = 0; x < size; ++x) {
            int covered = 0;
            int white = 0;
            for (int sy = 0; sy < kSamples; ++sy) {
                for (int sx = 0; sx < kSamples; ++sx) {
                    // Sample centres sit at (sx + 0.5) / 4 across the pixel, scaled to the 0 to 1
                    // units of the shape tests.
                    const double ux = (x + (sx + 0.5) / kSamples) / size;
                    const double uy = (y + (sy + 0.5) / kSamples) / size;
                    if (insideSquare(ux, uy)) {
                        ++covered;
                        white += insideV(ux, uy) ? 1 : 0;
                    }
                }
            }
            // A pixel with no covered sample keeps its 0, fully transparent.
            if (covered == 0) {
                continue;
            }
            // Straight alpha: the colour of the covered part alone.
            const double share = static_cast<double>(white) / covered;
            // Alpha comes from coverage with integer division: 8 of 16 samples gives 8 * 255 / 16
            // = 127.
            std::uint32_t pixel = static_cast<std::uint32_t>(covered * 255 / (kSamples * kSamples))
                                  << 24;
            for (int c = 0; c < 3; ++c) {
                // Blends each channel toward white by the V's share; AllLive's red channel 0x2E =
                // 46 with share 0.5 gives 46 + 209 * 0.5 = 150.5, rounded to 151.
                const double value = square[c] + (255.0 - square[c]) * share;
                pixel |= static_cast<std::uint32_t>(std::lround(value)) << (16 - 8 * c);
            }
            pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(size) +
                   static_cast<std::size_t>(x)] = pixel;
        }
    }
    return pixels;
}

} // namespace velkora
