#pragma once
// A test release's stand-in for a scanner that looks at a program as it is
// started: see ScanAtStart.cpp.

namespace velkora::testing {

void ScanAtProcessStart();

} // namespace velkora::testing
