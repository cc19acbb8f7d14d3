#include "kolv_core/utils/imports.hpp"

#include <array>
#include <string>

#include "kolv_core/errors.hpp"

#ifndef KOLV_WITH_CROSS_ENCODER
#define KOLV_WITH_CROSS_ENCODER 0
#endif

namespace kolv_core::utils {

namespace {

// One optional component: the name callers ask for, its feature group, the CMake option that
// builds it, and whether this build has it.
struct OptionalComponent {
    std::string_view package;
    std::string_view extras;
    std::string_view option;
    bool built;
};

constexpr std::array<OptionalComponent, 1> kComponents{{
    {"FlagEmbedding", "flag_embedding", "KOLV_WITH_CROSS_ENCODER", KOLV_WITH_CROSS_ENCODER != 0},
}};

const OptionalComponent* find_component(std::string_view package) noexcept {
    for (const OptionalComponent& component : kComponents) {
        if (component.package == package) return &component;
    }
    return nullptr;
}

// The option that adds the feature group, or empty when no component belongs to it.
std::string_view option_of_extras(std::string_view extras) noexcept {
    for (const OptionalComponent& component : kComponents) {
        if (component.extras == extras) return component.option;
    }
    return {};
}

std::string missing_message(std::string_view package, std::string_view extras, std::string_view option) {
    std::string message = "The optional component '" + std::string(package) +
                          "' is not built into this installation.";
    if (!option.empty()) {
        message += " Rebuild with -D" + std::string(option) + "=ON";
        if (!extras.empty()) message += " (feature group '" + std::string(extras) + "')";
        message += " to add it.";
    }
    return message;
}

}  // namespace

void check_optional_packages(std::string_view package, std::string_view extras) {
    const OptionalComponent* component = find_component(package);
    if (component != nullptr && component->built) return;
    std::string_view option = extras.empty() ? std::string_view{} : option_of_extras(extras);
    if (option.empty() && component != nullptr) option = component->option;
    throw RuntimeError(missing_message(package, extras, option), nullptr);
}

}  // namespace kolv_core::utils
