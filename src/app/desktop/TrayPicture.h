#pragma once
// The notification-area icon's picture: Velkora's white V on a rounded
// square whose colour is the servers' state (green: all live, amber: some do
// not answer, red: none answers, grey: no network), drawn at the size the area asks for.

#include <cstdint>
#include <vector>

#include "app/desktop/TraySummary.h"

namespace velkora {

// The square's colour for `state`, 0xRRGGBB.
std::uint32_t TrayStateColour(TrayState state);

// size x size straight-alpha pixels (0xAARRGGBB), top row first; outside the
// rounded square they are transparent.
std::vector<std::uint32_t> TrayPicturePixels(TrayState state, std::int32_t size);

} // namespace velkora
