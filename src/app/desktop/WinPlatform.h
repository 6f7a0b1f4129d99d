#pragma once
// The desktop's platform: the desktop folder from the shell, errors in a
// message box with the error icon and the system's caption, and file
// operations that wait out a scanner holding a new file.

namespace velkora {

void UseWindowsPlatform();

} // namespace velkora
