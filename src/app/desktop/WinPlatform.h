#pragma once
// The desktop's platform: the desktop folder from the shell and errors in a
// message box with the error icon and the system's caption.

namespace velkora {

void UseWindowsPlatform();

} // namespace velkora
