// The SQLite store under statements a language model writes: texts SQLite stops reading early,
// statements that would act beyond their answer in a read-only store, and long statements, which
// run off the caller's event loop and stop when cancelled.
#include "kolv_datastore/sql_data_store/sql_data_store.hpp"

#include <string>

#include <gtest/gtest.h>

#include "kolv_core/errors.hpp"
#include "support/error_of.hpp"
#include "support/run_task.hpp"

namespace {

using kolv_core::Value;
using kolv_datastore::sql_data_store::SQLiteDataStore;

// SQLite stops reading at a NUL: the text is refused whole, before any of it runs.
TEST(SQLiteDataStoreText, ANulCharacterIsRefused) {
    SQLiteDataStore store;
    store.execute("CREATE TABLE t(a)");
    const std::string texts[] = {std::string("SELECT 1\0", 9), std::string("INSERT INTO t VALUES (1);\0 SELECT 2", 35)};
    for (const std::string& sql : texts) {
        const auto error = kolv_test::error_of<kolv_core::InvalidArgumentError>(
            [&] { kolv_test::run_task(store.query(sql)); });
        EXPECT_STREQ(error.what(), "The SQL text holds a NUL character.");
        EXPECT_THROW(store.execute(sql), kolv_core::InvalidArgumentError);
    }
    EXPECT_EQ(store.execute("SELECT count(*) AS n FROM t")->at(0, "n"), Value(0));
}

}  // namespace
