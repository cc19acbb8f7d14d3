/*
 * Tests check_optional_packages, which throws a RuntimeError without a cause when a named optional
 * component is missing from the build. Whether the cross encoder is present follows the
 * KOLV_WITH_CROSS_ENCODER build option. A rebuild hint is given only for the exact name
 * FlagEmbedding or for the extras 'flag_embedding', and it names the feature group only when
 * extras were passed.
 */
#include "kolv_core/utils/imports.hpp"

#include <string>

#include <gtest/gtest.h>

#include "kolv_core/errors.hpp"

namespace {

using kolv_core::utils::check_optional_packages;

// Returns the RuntimeError message, or "" when nothing is thrown, so each case compares a single
// string.
std::string error_of(std::string_view package, std::string_view extras) {
    try {
        check_optional_packages(package, extras);
    } catch (const kolv_core::RuntimeError& error) {
        EXPECT_FALSE(error.cause());
        return error.what();
    }
    return "";
}

TEST(CheckOptionalPackages, TheCrossEncoderFollowsTheBuildOption) {
#if KOLV_WITH_CROSS_ENCODER
    EXPECT_NO_THROW(check_optional_packages("FlagEmbedding", "flag_embedding"));
    EXPECT_NO_THROW(check_optional_packages("FlagEmbedding"));
#else
    EXPECT_EQ(error_of("FlagEmbedding", ""),
              "The optional component 'FlagEmbedding' is not built into this installation. Rebuild with "
              "-DKOLV_WITH_CROSS_ENCODER=ON to add it.");
#endif
}

TEST(CheckOptionalPackages, AnUnknownComponentIsNeverBuiltIn) {
    struct Case {
        const char* package;
        const char* extras;
        const char* message;
    };
    const Case cases[] = {
        {"torch", "", "The optional component 'torch' is not built into this installation."},
        {"flagembedding", "", "The optional component 'flagembedding' is not built into this installation."},
        {"torch", "flag_embedding",
         "The optional component 'torch' is not built into this installation. Rebuild with "
         "-DKOLV_WITH_CROSS_ENCODER=ON (feature group 'flag_embedding') to add it."},
        {"torch", "gpu", "The optional component 'torch' is not built into this installation."},
    };
    for (const Case& c : cases) EXPECT_EQ(error_of(c.package, c.extras), c.message) << c.package << c.extras;
}

}  // namespace
