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

// A login role without superuser rights, as a host should give a read-only store, named for this
// test process. A superuser runs `create_sql` (then grants what the role needs) and `drop_sql`;
// `url` connects as the role through the superuser's key=value connection string, whose later
// keywords win.
class PlainRole {
public:
    explicit PlainRole(std::string name);
    const std::string& name() const noexcept { return name_; }
    std::string create_sql() const;
    std::string drop_sql() const;
    std::string url(const std::string& superuser_url) const;

private:
    std::string name_;
    std::string password_;
};

}  // namespace kolv_test
