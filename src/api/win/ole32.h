#pragma once
// ole32: a stream over a global memory block, from which GDI+ decodes images.

#include "api/win/win.h"

namespace tessel {

// Returns the platform's HRESULT (0 on success).
std::int32_t CreateStreamOnHGlobal(HGLOBAL block, bool deleteOnRelease, IStream** stream);

// Drops our reference to a stream (with delete-on-release, also its block).
void ReleaseStream(IStream* stream);

} // namespace tessel
