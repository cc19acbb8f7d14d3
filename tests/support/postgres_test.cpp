/*
 * Reads the server's connection string before each test, failing in CI and skipping elsewhere when
 * it is missing, and builds the SQL and connection string for a per-process login role.
 */
#include "support/postgres_test.hpp"

#include <unistd.h>

#include <cstdlib>
#include <random>
#include <string_view>
#include <utility>

namespace kolv_test {

namespace {

bool in_ci() {
    const char* ci = std::getenv("CI");
    if (!ci) return false;
    const std::string_view value(ci);
    // An empty value, "false" or "0" counts as not in CI; any other value, such as "1" or "true",
    // counts as CI.
    return !value.empty() && value != "false" && value != "0";
}

}  // namespace

void PostgresTest::SetUp() {
    const char* url = std::getenv("KOLV_TEST_POSTGRES_URL");
    if (url && *url) {
        url_ = url;
        return;
    }
    // FAIL returns from SetUp, so the skip below runs only outside CI.
    if (in_ci()) FAIL() << "KOLV_TEST_POSTGRES_URL is not set: run the tests under scripts/with-postgres";
    GTEST_SKIP() << "no PostgreSQL server: KOLV_TEST_POSTGRES_URL is not set (run under scripts/with-postgres)";
}

// The process id suffix keeps roles of test processes running at once apart: "reader" in process
// 4242 becomes "reader_4242".
PlainRole::PlainRole(std::string name) : name_(std::move(name) + "_" + std::to_string(::getpid())) {
    std::random_device random;
    password_ = std::to_string(random()) + std::to_string(random());
}

std::string PlainRole::create_sql() const {
    return "DROP ROLE IF EXISTS " + name_ + "; CREATE ROLE " + name_ + " LOGIN NOSUPERUSER PASSWORD '" + password_ +
           "'";
}

// DROP OWNED BY first clears the role's objects and grants, without which DROP ROLE fails.
std::string PlainRole::drop_sql() const { return "DROP OWNED BY " + name_ + "; DROP ROLE " + name_; }

std::string PlainRole::url(const std::string& superuser_url) const {
    return superuser_url + " user=" + name_ + " password=" + password_;
}

}  // namespace kolv_test
