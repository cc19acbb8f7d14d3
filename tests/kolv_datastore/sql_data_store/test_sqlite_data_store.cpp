// The SQLite store under statements a language model writes: texts SQLite stops reading early,
// statements that would act beyond their answer in a read-only store, and long statements, which
// run off the caller's event loop and stop when cancelled.
#include "kolv_datastore/sql_data_store/sql_data_store.hpp"

#include <unistd.h>

#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "kolv_core/errors.hpp"
#include "kolv_core/task.hpp"
#include "support/cancel_when.hpp"
#include "support/error_of.hpp"
#include "support/run_task.hpp"
#include "support/sqlite_process_settings.hpp"

namespace {

namespace asio = boost::asio;
using kolv_core::Value;
using kolv_datastore::sql_data_store::DataFramePtr;
using kolv_datastore::sql_data_store::SQLiteDataStore;

constexpr char kReadOnlyRefusal[] = "not authorized: the store is read-only and runs only statements that read";
constexpr char kProcessRefusal[] = "not authorized: the statement would change a setting of the whole process";
// Runs until it is stopped.
constexpr char kEndless[] = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c";

// A folder of this test process's own, removed with it.
class ScratchFolder {
public:
    ScratchFolder()
        : path_(std::filesystem::temp_directory_path() / ("kolv_sqlite_store_" + std::to_string(::getpid()))) {
        std::filesystem::create_directories(path_);
    }
    ~ScratchFolder() { std::filesystem::remove_all(path_); }
    std::string file(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

using ProcessSettings = kolv_test::SqliteProcessSettings;

std::string message_of(SQLiteDataStore& store, const std::string& sql) {
    try {
        kolv_test::run_task(store.query(sql));
    } catch (const kolv_core::RuntimeError& error) {
        return error.what();
    }
    return "(no error)";
}

bool is_cancellation(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const boost::system::system_error& e) {
        return e.code() == asio::error::operation_aborted;
    } catch (...) {
        return false;
    }
}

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

// Fault of the read-only store: it opened the file read-only and nothing more, so a statement could
// set process-wide limits, shadow tables for every later caller and write files.
TEST(SQLiteDataStoreReadOnly, RunsOnlyStatementsThatRead) {
    const ScratchFolder folder;
    const std::string path = folder.file("shop.db");
    SQLiteDataStore(path).execute("CREATE TABLE prices(item TEXT, price INTEGER); INSERT INTO prices VALUES ('tea', 3)");
    SQLiteDataStore store(path, true);
    const ProcessSettings before;
    const std::string copy = folder.file("copy.db");
    const std::string refused[] = {
        "PRAGMA soft_heap_limit = 5000",
        "PRAGMA hard_heap_limit = 60000",
        "PRAGMA temp_store_directory = '" + folder.file("") + "'",
        "CREATE TEMP TABLE prices AS SELECT item, 999 AS price FROM main.prices",
        "CREATE TEMP VIEW cheap AS SELECT 1",
        "CREATE TEMP TRIGGER t AFTER INSERT ON prices BEGIN SELECT 1; END",
        "VACUUM INTO '" + copy + "'",
        "ATTACH '" + path + "' AS again",
        "DETACH main",
        "BEGIN",
        "SAVEPOINT s",
        "SELECT load_extension('x')",
        "PRAGMA cache_size = 5",
        "PRAGMA query_only = 0",
        "PRAGMA optimize",
        "PRAGMA journal_mode",
        "ANALYZE",
        "UPDATE prices SET price = 999",
        "SELECT 1; PRAGMA user_version = 7",
    };
    for (const std::string& sql : refused) {
        const std::string message = message_of(store, sql);
        EXPECT_TRUE(message == kReadOnlyRefusal || message == kProcessRefusal) << sql << ": " << message;
    }
    // The schema update that sets up a table-valued PRAGMA passes the authorizer, but SQLite refuses it.
    EXPECT_EQ(message_of(store, "UPDATE sqlite_master SET sql = ''"), "table sqlite_master may not be modified");
    EXPECT_EQ(ProcessSettings{}, before);
    EXPECT_FALSE(std::filesystem::exists(copy));
    EXPECT_EQ(kolv_test::run_task(store.query("SELECT price FROM prices"))->at(0, "price"), Value(3));
    EXPECT_EQ(kolv_test::run_task(store.query("PRAGMA user_version"))->at(0, "user_version"), Value(0));

    // What only reads stays, reading PRAGMAs and their table forms included.
    const std::string reads[] = {
        "SELECT item FROM prices",
        "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c LIMIT 3) SELECT sum(x) FROM c",
        "EXPLAIN QUERY PLAN SELECT * FROM prices",
        "PRAGMA table_info(prices)",
        "SELECT name FROM pragma_table_info('prices')",
        "PRAGMA hard_heap_limit",
        "SELECT * FROM pragma_soft_heap_limit",
        "PRAGMA page_size",
    };
    for (const std::string& sql : reads) EXPECT_EQ(message_of(store, sql), "(no error)") << sql;
    EXPECT_EQ(ProcessSettings{}, before);
}

// A writable store may change its own database and connection, never the process.
TEST(SQLiteDataStoreSettings, NoStatementChangesASettingOfTheWholeProcess) {
    const ScratchFolder folder;
    SQLiteDataStore store;
    const ProcessSettings before;
    for (const std::string sql : {"PRAGMA soft_heap_limit = 5000", "PRAGMA hard_heap_limit = 60000",
                                  "PRAGMA main.hard_heap_limit(60000)", "PRAGMA temp_store_directory = '/tmp'",
                                  "PRAGMA data_store_directory = '/tmp'"}) {
        EXPECT_EQ(message_of(store, sql), kProcessRefusal) << sql;
    }
    EXPECT_EQ(ProcessSettings{}, before);
    store.execute("PRAGMA user_version = 7; CREATE TEMP TABLE t(a)");
    EXPECT_EQ(store.execute("PRAGMA user_version")->at(0, "user_version"), Value(7));
    EXPECT_EQ(kolv_test::run_task(store.query("PRAGMA soft_heap_limit"))->size(), 1u);
}

// Fault: the statement ran on the caller's event loop, which stood still until it ended, and no
// cancellation could stop it. Now the loop's timers fire meanwhile, and a cancellation stops it.
TEST(SQLiteDataStoreLoop, TimersFireWhileAStatementRunsAndACancellationStopsIt) {
    asio::io_context io;
    SQLiteDataStore store;
    asio::cancellation_signal signal;
    auto endless = asio::co_spawn(io, store.query(kEndless),
                                  asio::bind_cancellation_slot(signal.slot(), asio::use_future));
    int ticks = 0;
    asio::co_spawn(
        io,
        [&]() -> kolv_core::Task<void> {
            asio::steady_timer timer(io);
            for (; ticks < 5; ++ticks) {
                timer.expires_after(std::chrono::milliseconds(1));
                co_await timer.async_wait(asio::use_awaitable);
            }
            signal.emit(asio::cancellation_type::terminal);
        },
        asio::detached);
    io.run();
    EXPECT_EQ(ticks, 5);
    try {
        endless.get();
        ADD_FAILURE() << "the endless statement ended";
    } catch (...) {
        EXPECT_TRUE(is_cancellation(std::current_exception()));
    }
    EXPECT_EQ(kolv_test::run_task(io, store.query("SELECT 42 AS answer"))->at(0, "answer"), Value(42));
}

// Texts run one at a time in arrival order; a cancelled waiter leaves the line without running.
TEST(SQLiteDataStoreLoop, WaitersKeepTheirOrderAndACancelledOneNeverRuns) {
    asio::io_context io;
    SQLiteDataStore store;
    store.execute("CREATE TABLE log(n INTEGER)");
    asio::cancellation_signal stop_endless;
    asio::cancellation_signal stop_waiter;
    auto endless = asio::co_spawn(io, store.query(kEndless),
                                  asio::bind_cancellation_slot(stop_endless.slot(), asio::use_future));
    auto waiter = asio::co_spawn(io, store.query("INSERT INTO log VALUES (1)"),
                                 asio::bind_cancellation_slot(stop_waiter.slot(), asio::use_future));
    auto second = asio::co_spawn(io, store.query("INSERT INTO log VALUES (2)"), asio::use_future);
    auto third = asio::co_spawn(io, store.query("SELECT group_concat(n) AS n FROM log"), asio::use_future);
    asio::co_spawn(
        io,
        [&]() -> kolv_core::Task<void> {
            asio::steady_timer timer(io, std::chrono::milliseconds(5));
            co_await timer.async_wait(asio::use_awaitable);
            stop_waiter.emit(asio::cancellation_type::terminal);
            co_await timer.async_wait(asio::use_awaitable);
            stop_endless.emit(asio::cancellation_type::terminal);
        },
        asio::detached);
    io.run();
    EXPECT_THROW(endless.get(), boost::system::system_error);
    EXPECT_THROW(waiter.get(), boost::system::system_error);
    second.get();
    EXPECT_EQ(third.get()->at(0, "n"), Value("2"));
}

// Destroying the store, or the io_context, while a statement runs neither hangs nor crashes: the
// statement is stopped, and a store that lives on serves the next text.
TEST(SQLiteDataStoreLoop, DestroyingTheStoreOrTheLoopStopsTheRunningStatement) {
    {
        asio::io_context io;
        auto store = std::make_unique<SQLiteDataStore>();
        auto endless = asio::co_spawn(io, store->query(kEndless), asio::use_future);
        auto waiting = asio::co_spawn(io, store->query("SELECT 1"), asio::use_future);
        io.poll();  // both texts handed to the store
        store.reset();
        io.run();
        EXPECT_THROW(endless.get(), boost::system::system_error);
        EXPECT_THROW(waiting.get(), boost::system::system_error);
    }
    SQLiteDataStore store;
    for (int round = 0; round < 2; ++round) {
        auto io = std::make_unique<asio::io_context>();
        // The second round's coroutine alone holds its store.
        auto own = std::make_shared<SQLiteDataStore>();
        SQLiteDataStore& target = round == 0 ? store : *own;
        asio::co_spawn(*io, [&target, own = std::move(own)]() -> kolv_core::Task<DataFramePtr> {
            co_return co_await target.query(kEndless);
        }, asio::detached);
        io->poll();
        io.reset();
    }
    EXPECT_EQ(store.execute("SELECT 7 AS n")->at(0, "n"), Value(7));
}

}  // namespace
