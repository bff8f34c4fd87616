#pragma once

#include <filesystem>

namespace tavorel::platform {

// The folder of the running program's executable, where its settings and history files live.
// throws FileError when the system does not say where the executable is
std::filesystem::path program_folder();

}  // namespace tavorel::platform
