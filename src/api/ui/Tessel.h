#pragma once
// The toolkit's start and its drawing basics: images and the canvas.

#include "api/ui/Graphics.h"
#include "api/ui/Image.h"

namespace tessel {

// Starts GDI+ (version 1) once for the process; it is never shut down. Call it
// on the UI thread before the first image is decoded.
void InitTessel();

} // namespace tessel
