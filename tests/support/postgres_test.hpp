// Tests against the PostgreSQL server that scripts/with-postgres starts. The server's connection
// string comes from KOLV_TEST_POSTGRES_URL; without it the tests fail in CI and are skipped
// elsewhere.
#pragma once

#include <string>

#include <gtest/gtest.h>

namespace kolv_test {

class PostgresTest : public ::testing::Test {
protected:
    void SetUp() override;
    const std::string& url() const noexcept { return url_; }

private:
    std::string url_;
};

}  // namespace kolv_test
