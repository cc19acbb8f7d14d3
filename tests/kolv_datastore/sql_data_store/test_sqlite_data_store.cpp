// The SQLite store under statements a language model writes: texts SQLite stops reading early,
// statements that would act beyond their answer in a read-only store, and long statements, which
// run off the caller's event loop and stop when cancelled.
#include "kolv_datastore/sql_data_store/sql_data_store.hpp"

#include <unistd.h>

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <thread>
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
#include "kolv_datastore/sql_data_store/sqlite_pragmas.hpp"
#include "support/cancel_when.hpp"
#include "support/chained_ctes.hpp"
#include "support/error_of.hpp"
#include "support/run_task.hpp"
#include "support/sqlite_process_settings.hpp"

namespace {

namespace asio = boost::asio;
using kolv_core::Value;
using kolv_datastore::sql_data_store::DataFramePtr;
using kolv_datastore::sql_data_store::ResultLimits;
using kolv_datastore::sql_data_store::SQLiteDataStore;
using kolv_datastore::sql_data_store::SQLiteStoreOptions;

constexpr char kReadOnlyRefusal[] = "not authorized: the store is read-only and runs only statements that read";
constexpr char kProcessRefusal[] = "not authorized: the statement would change a setting of the whole process";
constexpr char kTokenizerRefusal[] = "not authorized: fts3_tokenizer reads and sets addresses of the process";
constexpr char kTooBig[] = "string or blob too big";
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

// Fault: an R*Tree table prepares its writes to its own tables as it connects, and the read-only
// authorizer refused them, so no read of it ran. Writes to any table stay refused.
TEST(SQLiteDataStoreReadOnly, ReadsVirtualTablesAndRefusesTheirWrites) {
    const ScratchFolder folder;
    const std::string path = folder.file("virtual.db");
    SQLiteDataStore(path).execute(
        "CREATE VIRTUAL TABLE n3 USING fts3(body); CREATE VIRTUAL TABLE n4 USING fts4(body);"
        "CREATE VIRTUAL TABLE n5 USING fts5(body); CREATE VIRTUAL TABLE boxes USING rtree(id, x0, x1);"
        "INSERT INTO n3 VALUES ('green tea'); INSERT INTO n4 VALUES ('green tea'); INSERT INTO n5 VALUES ('green tea');"
        "INSERT INTO boxes VALUES (1, 0, 2)");
    SQLiteDataStore store(path, true);
    for (const char* sql : {"SELECT count(*) FROM n3 WHERE body MATCH 'tea'", "SELECT count(*) FROM n4 WHERE n4 MATCH 'green'",
                            "SELECT count(*) FROM n5('tea')", "SELECT count(*) FROM boxes WHERE x1 > 1"}) {
        EXPECT_EQ(kolv_test::run_task(store.query(sql))->rows().at(0).at(0), Value(1)) << sql;
    }
    for (const char* sql : {"INSERT INTO boxes VALUES (2, 0, 1)", "DELETE FROM boxes", "UPDATE boxes SET x1 = 5",
                            "INSERT INTO n5 VALUES ('cake')"}) {
        EXPECT_EQ(message_of(store, sql), kReadOnlyRefusal) << sql;
    }
    // Their own tables are SQLite's to write alone (defensive mode).
    EXPECT_EQ(message_of(store, "DELETE FROM boxes_node"), "table boxes_node may not be modified");
    EXPECT_EQ(message_of(store, "UPDATE n4_content SET c0body = ''"), "table n4_content may not be modified");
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

// Fault: fts3_tokenizer handed out an address inside libsqlite3 and, given one, made the next FTS3
// query call it: the host crashed at an address the text chose, read-only store or not.
TEST(SQLiteDataStoreGuards, TheFts3TokenizerFunctionIsRefused) {
    const ScratchFolder folder;
    const std::string path = folder.file("notes.db");
    SQLiteDataStore(path).execute("CREATE VIRTUAL TABLE notes USING fts4(body); INSERT INTO notes VALUES ('tea')");
    for (const bool read_only : {false, true}) {
        SQLiteDataStore store(path, read_only);
        for (const char* sql : {"SELECT fts3_tokenizer('simple', x'4141414141414141');"
                                "SELECT * FROM fts3tokenize WHERE input = 'x'",
                                "SELECT fts3_tokenizer('simple', x'4141414141414141');"
                                "SELECT * FROM notes WHERE body MATCH 'tea'",
                                "SELECT fts3_tokenizer('simple')", "SELECT quote(FTS3_TOKENIZER('porter'))"}) {
            EXPECT_EQ(message_of(store, sql), kTokenizerRefusal) << read_only << ": " << sql;
        }
        EXPECT_EQ(store.execute("SELECT body FROM notes WHERE body MATCH 'tea'")->at(0, "body"), Value("tea"));
    }
}

// SQLite's settings for SQL from an untrusted source: no schema writes past SQLite's rules, a schema
// that cannot call unsafe functions, and values no longer than the store's bound, which refuses a
// call that would make a huge one before it takes time or memory.
TEST(SQLiteDataStoreGuards, DefensiveSettingsAndValueBound) {
    SQLiteDataStore store;
    store.execute("CREATE TABLE t(a)");
    EXPECT_EQ(store.execute("PRAGMA trusted_schema")->at(0, "trusted_schema"), Value(0));
    store.execute("PRAGMA writable_schema = ON");
    EXPECT_EQ(message_of(store, "UPDATE sqlite_master SET sql = 'CREATE TABLE t(b)' WHERE name = 't'"),
              "table sqlite_master may not be modified");
    EXPECT_EQ(message_of(store, "SELECT load_extension('x')"), "not authorized");

    constexpr std::int64_t kDefault = std::int64_t{16} << 20;
    SQLiteDataStore reader(":memory:", true);
    const std::string too_big[] = {
        "SELECT length(hex(randomblob(499999999)))",
        "SELECT length(zeroblob(" + std::to_string(kDefault + 1) + "))",
        "SELECT length(hex(zeroblob(" + std::to_string(kDefault / 2 + 1) + ")))",
    };
    for (const std::string& sql : too_big) EXPECT_EQ(message_of(reader, sql), kTooBig) << sql;
    // SQLite's printf wrote such a %c one character at a time, for seconds, to end empty.
    for (const char* sql : {"SELECT printf('%.*c', 999999999, 'x')", "SELECT format('%!-3.999999999c', 'x')",
                            "SELECT printf('%d %*.*c', 1, 2, -99999999, 'x')"}) {
        EXPECT_EQ(message_of(reader, sql), kTooBig) << sql;
    }
    const auto formatted = reader.execute(
        "SELECT printf('%.3c|%5.2s|%*d|%-*.*c|%%|%q|%w|%Q', 'x', 'abc', 4, 7, 3, 2, 'y', 'it''s', 'a\"b', NULL) AS a,"
        " format('%d', 3) AS b, printf(NULL) AS c, length(printf('%.*c', 1000, 'x')) AS d");
    EXPECT_EQ(formatted->at(0, "a"), Value("xxx|   ab|   7|yy |%|it''s|a\"\"b|NULL"));
    EXPECT_EQ(formatted->at(0, "b"), Value("3"));
    EXPECT_EQ(formatted->at(0, "c"), Value());
    EXPECT_EQ(formatted->at(0, "d"), Value(1000));
    EXPECT_EQ(reader.execute("SELECT length(zeroblob(" + std::to_string(kDefault) + ")) AS n")->at(0, "n"),
              Value(kDefault));

    SQLiteDataStore small(":memory:", SQLiteStoreOptions{.max_value_bytes = 1000});
    EXPECT_EQ(message_of(small, "SELECT zeroblob(1001)"), kTooBig);
    EXPECT_EQ(small.execute("SELECT length(zeroblob(1000)) AS n")->at(0, "n"), Value(1000));
    EXPECT_THROW(SQLiteDataStore(":memory:", SQLiteStoreOptions{.max_value_bytes = 0}),
                 kolv_core::InvalidArgumentError);
}

// SQLite's prepare takes time quadratic and stack linear in the number of chained common table
// expressions, out of reach of any cancellation: a text is bounded, and its deepest form runs.
TEST(SQLiteDataStoreGuards, TextsUpToTheSqlBoundRunHoweverDeep) {
    using kolv_datastore::sql_data_store::MAX_SQL_BYTES;
    SQLiteDataStore store;
    const std::string chain = kolv_test::chained_ctes(3650);
    ASSERT_LE(chain.size(), static_cast<std::size_t>(MAX_SQL_BYTES));
    EXPECT_EQ(store.execute(chain)->rows().at(0).at(0), Value(1));
    EXPECT_EQ(message_of(store, "SELECT '" + std::string(MAX_SQL_BYTES, 'x') + "'"), "statement too long");
}

// Fault: every row of a result was held, however many: a cross join grew until memory ran out.
// Rows are now counted as SQLite steps them, and the statement stops past either bound.
TEST(SQLiteDataStoreResults, AResultStopsPastItsRowOrByteBound) {
    SQLiteDataStore store(":memory:", SQLiteStoreOptions{.result_limits = ResultLimits{1000, 512 * 1024}});
    store.execute("CREATE TABLE t(n); WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c LIMIT 1000) "
                  "INSERT INTO t SELECT x FROM c");
    EXPECT_EQ(message_of(store, "SELECT * FROM t AS a, t AS b, t AS c"),
              "The SQL result holds more than 1000 rows: the statement was stopped.");
    EXPECT_EQ(message_of(store, "SELECT zeroblob(1000) FROM t"),
              "The SQL result holds more than 524288 bytes: the statement was stopped.");
    // A statement whose rows are not the answer is bounded too; the store serves on.
    EXPECT_EQ(message_of(store, "SELECT * FROM t AS a, t AS b; SELECT 1"),
              "The SQL result holds more than 1000 rows: the statement was stopped.");
    EXPECT_EQ(store.execute("SELECT * FROM t")->size(), 1000u);
}

// Holds a database's write lock through a connection of its own until released.
class LockHolder {
public:
    explicit LockHolder(const std::string& path) {
        EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(db_, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    }
    ~LockHolder() {
        release();
        sqlite3_close(db_);
    }
    LockHolder(const LockHolder&) = delete;
    LockHolder& operator=(const LockHolder&) = delete;
    void release() { sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr); }

private:
    sqlite3* db_ = nullptr;
};

// How long a fault may keep a lock wait going before the test gives up on it; the lock is then
// released, so a fault fails the test instead of hanging it.
constexpr auto kLockPatience = std::chrono::seconds(10);
// How long a text is left waiting for the lock before it is cancelled or its store destroyed.
constexpr auto kWaiting = std::chrono::milliseconds(100);

// Fault: a text's PRAGMA busy_timeout replaced every other busy handler, so a cancelled text kept
// waiting for the lock for as long as it had set, and the store's next text waited behind it.
TEST(SQLiteDataStoreLocks, ACancelledLockWaitEndsWhateverTimeoutTheTextSet) {
    const ScratchFolder folder;
    const std::string path = folder.file("locked.db");
    SQLiteDataStore store(path);
    store.execute("CREATE TABLE t(a); PRAGMA busy_timeout = 60000");
    EXPECT_EQ(store.execute("PRAGMA busy_timeout")->at(0, "timeout"), Value(60000));
    LockHolder lock(path);
    asio::io_context io;
    asio::cancellation_signal signal;
    auto waiting = asio::co_spawn(io, store.query("SELECT count(*) FROM t"),
                                  asio::bind_cancellation_slot(signal.slot(), asio::use_future));
    asio::steady_timer timer(io, kWaiting);
    timer.async_wait([&signal](const boost::system::error_code&) { signal.emit(asio::cancellation_type::terminal); });
    auto next = asio::co_spawn(io, store.query("SELECT 42 AS n"), asio::use_future);
    const auto deadline = std::chrono::steady_clock::now() + kLockPatience;
    while (next.wait_for(std::chrono::seconds(0)) != std::future_status::ready &&
           std::chrono::steady_clock::now() < deadline) {
        io.run_one_for(std::chrono::milliseconds(10));
    }
    const bool answered_while_locked = next.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    lock.release();
    io.run();
    EXPECT_TRUE(answered_while_locked);
    EXPECT_THROW(waiting.get(), boost::system::system_error);
    EXPECT_EQ(next.get()->at(0, "n"), Value(42));
    // The text's timeout still applies to the texts that follow, and is what it reports.
    EXPECT_EQ(store.execute("PRAGMA busy_timeout")->at(0, "timeout"), Value(60000));
}

// Destroying a store whose text waits for a lock stops the wait instead of sitting it out.
TEST(SQLiteDataStoreLocks, DestroyingTheStoreEndsALockWait) {
    const ScratchFolder folder;
    const std::string path = folder.file("locked.db");
    auto store = std::make_unique<SQLiteDataStore>(path);
    store->execute("CREATE TABLE t(a); PRAGMA busy_timeout = 60000");
    LockHolder lock(path);
    asio::io_context io;
    auto waiting = asio::co_spawn(io, store->query("SELECT count(*) FROM t"), asio::use_future);
    io.run_for(kWaiting);
    auto destroyed = std::async(std::launch::async, [&store] { store.reset(); });
    const bool destroyed_while_locked = destroyed.wait_for(kLockPatience) == std::future_status::ready;
    lock.release();
    destroyed.get();
    io.run();
    EXPECT_TRUE(destroyed_while_locked);
    EXPECT_THROW(waiting.get(), boost::system::system_error);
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
