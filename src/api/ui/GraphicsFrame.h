#pragma once
// The recorded frame: with recording on, the canvas writes its drawing calls
// down instead of drawing them, and draws them at the hand-over only where
// they differ from the frame it holds (its damage).

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "api/ui/Image.h"
#include "api/win/win.h"

namespace tessel {

// One drawing call of a recorded frame, in pixels.
struct DrawCall {
    enum class Kind : std::uint8_t { Begin, Clip, ClearClip, Image, Text };
    Kind What = Kind::Begin;
    std::int32_t X = 0, Y = 0, Width = 0, Height = 0;
    std::int32_t SrcX = 0, SrcY = 0, SrcWidth = 0, SrcHeight = 0;
    std::uint32_t Format = 0;
    // Images are fixed once loaded, so the same object draws the same.
    std::shared_ptr<Image> Picture;
    std::string Text;
    bool operator==(const DrawCall&) const = default;
};

// The part of a canvas of `canvas` size that the calls `now` (begun under
// the clip `nowClip`) draw differently from the calls `was` it holds (begun
// under `wasClip`): the union of every picture and text that changed, as it
// was and as it is now, each cut to the clip it is drawn under. Empty when
// every difference is clipped away. False when the frames differ in more
// than pictures and texts (another clip, another count of calls), or the
// canvas holds nothing: then the whole canvas must be drawn again.
bool FrameDamage(const std::vector<DrawCall>& now, const RECT& nowClip,
                 const std::vector<DrawCall>& was, const RECT& wasClip, SIZE canvas, RECT* damage);

} // namespace tessel
