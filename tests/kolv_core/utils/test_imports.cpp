#include "kolv_core/utils/imports.hpp"

#include <string>

#include <gtest/gtest.h>

#include "kolv_core/errors.hpp"

namespace {

using kolv_core::utils::check_optional_packages;

std::string error_of(std::string_view package, std::string_view extras) {
    try {
        check_optional_packages(package, extras);
    } catch (const kolv_core::RuntimeError& error) {
        EXPECT_FALSE(error.cause());
        return error.what();
    }
    return "";
}

TEST(CheckOptionalPackages, TheCrossEncoderIsBuiltInByDefault) {
    // The default configuration builds the runtime; a build without it is checked by its own test.
    EXPECT_NO_THROW(check_optional_packages("FlagEmbedding", "flag_embedding"));
    EXPECT_NO_THROW(check_optional_packages("FlagEmbedding"));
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
