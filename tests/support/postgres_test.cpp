#include "support/postgres_test.hpp"

#include <cstdlib>
#include <string_view>

namespace kolv_test {

namespace {

bool in_ci() {
    const char* ci = std::getenv("CI");
    if (!ci) return false;
    const std::string_view value(ci);
    return !value.empty() && value != "false" && value != "0";
}

}  // namespace

void PostgresTest::SetUp() {
    const char* url = std::getenv("KOLV_TEST_POSTGRES_URL");
    if (url && *url) {
        url_ = url;
        return;
    }
    if (in_ci()) FAIL() << "KOLV_TEST_POSTGRES_URL is not set: run the tests under scripts/with-postgres";
    GTEST_SKIP() << "no PostgreSQL server: KOLV_TEST_POSTGRES_URL is not set (run under scripts/with-postgres)";
}

}  // namespace kolv_test
