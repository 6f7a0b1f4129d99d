#pragma once
// Where the program's own files are, all derived from the application's Name
// in one place, so that start-up and the update task never disagree:
//
//   install folder     <LocalAppdata>/<Name>
//   installed program  <install folder>/<Name>.exe
//   set-aside program  <folder of the running program>/<Name>.old
//
// Paths are UTF-8.

#include <string>

namespace velkora {

// `folder` / `name`.
std::string JoinPath(const std::string& folder, const std::string& name);

std::string InstallFolder(const std::string& localAppData, const std::string& name);
std::string InstalledExecutable(const std::string& installFolder, const std::string& name);
// Where an update moves the running executable, which cannot be overwritten
// while it runs; the next start removes it.
std::string SetAsideExecutable(const std::string& launchPath, const std::string& name);

} // namespace velkora
