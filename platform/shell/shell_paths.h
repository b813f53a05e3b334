// Host paths for the shell services (inside the platform library only).
#pragma once

#include <string>
#include <string_view>

namespace qvp {

// The host path of a Windows path through the platform's drive mapping;
// empty when it names no mapped drive.
std::string ShellHostPath(std::u16string_view windowsPath);

}  // namespace qvp
