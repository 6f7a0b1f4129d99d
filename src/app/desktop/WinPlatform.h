#pragma once
// The desktop's platform: the desktop folder from the shell, errors in a
// message box with the error icon and the system's caption, and file
// operations that wait out a scanner holding a new file.

#include <memory>
#include <string>

namespace velkora {

void UseWindowsPlatform();

// The file operations' TryLock: a lock of this user's session by name, held
// while the result is, and let go by the system for a process that ends.
// Empty when another holder has it, or when it cannot be had.
std::shared_ptr<void> TrySystemLock(const std::string& name);

} // namespace velkora
