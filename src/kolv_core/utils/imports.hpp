// Optional components: parts of the system that a build may leave out (each behind a CMake option).
#pragma once

#include <string_view>

namespace kolv_core::utils {

// Returns when the optional component `package` was built into this installation. Otherwise raises
// RuntimeError naming the component and the build option that adds it (the option of the feature
// group `extras` when one is given and known, else the component's own).
void check_optional_packages(std::string_view package, std::string_view extras = {});

}  // namespace kolv_core::utils
