#include "kolv_datastore/sql_data_store/postgresql_data_store.hpp"

#include <unistd.h>

#include <malloc.h>

#include <chrono>
#include <cmath>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "kolv_core/errors.hpp"
#include "kolv_core/task.hpp"
#include "kolv_datastore/sql_data_store/postgresql_read_only.hpp"
#include "support/postgres_test.hpp"
#include "support/run_task.hpp"
#include "support/smallest_stack.hpp"
#include "support/wait_until.hpp"

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's count of the bytes it holds for the program (gcc ships no header for it).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace {

namespace asio = boost::asio;
using kolv_core::Task;
using kolv_core::Value;
using kolv_datastore::sql_data_store::DataFramePtr;
using kolv_datastore::sql_data_store::PostgreSQLDataStore;
using kolv_datastore::sql_data_store::ResultLimits;

class PostgreSQLDataStoreTest : public kolv_test::PostgresTest {
protected:
    static DataFramePtr run(PostgreSQLDataStore& store, const std::string& sql) {
        return kolv_test::run_task(store.query(sql));
    }

    // The message of the RuntimeError the statement raises.
    static std::string error_of(PostgreSQLDataStore& store, const std::string& sql) {
        try {
            run(store, sql);
        } catch (const kolv_core::RuntimeError& e) {
            return e.what();
        }
        ADD_FAILURE() << "no error for: " << sql;
        return {};
    }

    static std::int64_t backend_of(PostgreSQLDataStore& store) {
        return run(store, "SELECT pg_backend_pid() AS pid")->at(0, "pid").as_int();
    }

    // The role of the read-only stores, made at first use and dropped with the test.
    const kolv_test::PlainRole& reader() {
        if (!reader_made_) {
            PostgreSQLDataStore owner(url());
            run(owner, reader_.create_sql());
            reader_made_ = true;
        }
        return reader_;
    }
    std::string reader_url() { return reader().url(url()); }

    void TearDown() override {
        if (!reader_made_) return;
        PostgreSQLDataStore owner(url());
        run(owner, reader_.drop_sql());
    }

private:
    kolv_test::PlainRole reader_{"kolv_reader"};
    bool reader_made_ = false;
};

// Bytes of the heap in use, for a test that shows memory kept or freed.
std::size_t heap_in_use() {
#if defined(__SANITIZE_ADDRESS__)
    return __sanitizer_get_current_allocated_bytes();
#else
    return mallinfo2().uordblks;
#endif
}

// Runs the query and tells whether it ended in a cancellation that the run still shows as
// cancelled afterwards, as a caller that reads the run's state after a failure sees it.
Task<bool> cancelled_and_recorded(PostgreSQLDataStore& store, std::string sql) {
    std::exception_ptr failure;
    try {
        co_await store.query(std::move(sql));
    } catch (...) {
        failure = std::current_exception();
    }
    const auto state = (co_await asio::this_coro::cancellation_state).cancelled();
    co_return kolv_core::is_cancellation(failure) && state != asio::cancellation_type::none;
}

// Watches the server through `observer` until session `backend` runs a statement containing
// `part`, checking every millisecond; gives up after the test's patience. A cancellation that
// reaches the server before the session has read its statement is ignored there, so a test that
// means to stop a running statement waits for this instead of a fixed delay.
Task<void> running_on_server(PostgreSQLDataStore& observer, std::int64_t backend, std::string part) {
    const std::string sql = "SELECT 1 AS running FROM pg_stat_activity WHERE pid = " + std::to_string(backend) +
                            " AND state = 'active' AND strpos(query, '" + part + "') > 0";
    asio::steady_timer timer(co_await asio::this_coro::executor);
    const auto deadline = std::chrono::steady_clock::now() + kolv_test::kPatience;
    while (std::chrono::steady_clock::now() < deadline) {
        if (!(co_await observer.query(sql))->empty()) co_return;
        timer.expires_after(std::chrono::milliseconds(1));
        co_await timer.async_wait(asio::use_awaitable);
    }
}

// Races the query against the watcher: true when the server was seen running it first and the
// query was then cancelled.
Task<bool> cancelled_once_running(PostgreSQLDataStore& store, PostgreSQLDataStore& observer, std::int64_t backend,
                                  std::string sql) {
    const auto executor = co_await asio::this_coro::executor;
    auto watch = running_on_server(observer, backend, sql);
    auto query = cancelled_and_recorded(store, std::move(sql));
    auto group = asio::experimental::make_parallel_group(asio::co_spawn(executor, std::move(query), asio::deferred),
                                                         asio::co_spawn(executor, std::move(watch), asio::deferred));
    auto [order, query_error, cancelled, watch_error] =
        co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    co_return order[0] == 1 && !watch_error && !query_error && cancelled;
}

TEST_F(PostgreSQLDataStoreTest, ReturnsEachTypeAsItsValue) {
    PostgreSQLDataStore store(url());
    const auto frame = run(store,
                           "SELECT true AS t, false AS f, 32767::int2 AS small, 2147483647::int4 AS normal, "
                           "(-9223372036854775808)::int8 AS big, 1.5::float4 AS single, 0.1::float8 AS double, "
                           "'NaN'::float8 AS nan, '-Infinity'::float8 AS minus_infinity, 'caf\xc3\xa9'::text AS text, "
                           "'v'::varchar AS varchar, 'ab'::char(3) AS padded, '2024-01-02'::date AS day, "
                           "'{1,2}'::int[] AS list, '{\"a\": 1}'::jsonb AS json, '\\x00ff'::bytea AS bytes");
    ASSERT_EQ(frame->size(), 1u);
    EXPECT_EQ(frame->columns().front(), "t");
    EXPECT_TRUE(frame->at(0, "t").is_bool());
    EXPECT_TRUE(frame->at(0, "t").as_bool());
    EXPECT_FALSE(frame->at(0, "f").as_bool());
    for (const char* column : {"small", "normal", "big"}) EXPECT_TRUE(frame->at(0, column).is_int()) << column;
    EXPECT_EQ(frame->at(0, "small"), Value(32767));
    EXPECT_EQ(frame->at(0, "normal"), Value(2147483647));
    EXPECT_EQ(frame->at(0, "big"), Value(INT64_MIN));
    for (const char* column : {"single", "double", "nan", "minus_infinity"}) {
        EXPECT_TRUE(frame->at(0, column).is_float()) << column;
    }
    EXPECT_EQ(frame->at(0, "single"), Value(1.5));
    EXPECT_EQ(frame->at(0, "double"), Value(0.1));
    EXPECT_TRUE(std::isnan(frame->at(0, "nan").as_float()));
    EXPECT_EQ(frame->at(0, "minus_infinity"), Value(-INFINITY));
    // Every other type as the server's text form.
    EXPECT_EQ(frame->at(0, "text"), Value("caf\xc3\xa9"));
    EXPECT_EQ(frame->at(0, "varchar"), Value("v"));
    EXPECT_EQ(frame->at(0, "padded"), Value("ab "));
    EXPECT_EQ(frame->at(0, "day"), Value("2024-01-02"));
    EXPECT_EQ(frame->at(0, "list"), Value("{1,2}"));
    EXPECT_EQ(frame->at(0, "json"), Value("{\"a\": 1}"));
    EXPECT_EQ(frame->at(0, "bytes"), Value("\\x00ff"));
}

TEST_F(PostgreSQLDataStoreTest, NullsComeBackAsNone) {
    PostgreSQLDataStore store(url());
    const auto frame = run(store,
                           "SELECT * FROM (VALUES (1, NULL::text, NULL::bool, NULL::float8, NULL::numeric), "
                           "(NULL, '', false, 0.0, 0)) AS v(i, t, b, f, n) ORDER BY i");
    ASSERT_EQ(frame->size(), 2u);
    EXPECT_EQ(frame->at(0, "i"), Value(1));
    for (const char* column : {"t", "b", "f", "n"}) EXPECT_TRUE(frame->at(0, column).is_none()) << column;
    EXPECT_TRUE(frame->at(1, "i").is_none());
    // Empty and false values are values, not NULL.
    EXPECT_EQ(frame->at(1, "t"), Value(""));
    EXPECT_TRUE(frame->at(1, "b").is_bool());
    EXPECT_TRUE(frame->at(1, "f").is_float());
    EXPECT_EQ(frame->at(1, "n"), Value("0"));
}

TEST_F(PostgreSQLDataStoreTest, NumericKeepsItsExactDigits) {
    PostgreSQLDataStore store(url());
    const struct {
        const char* literal;
        const char* text;
    } cases[] = {
        {"0.10", "0.10"},
        {"12345678901234567890.123456789", "12345678901234567890.123456789"},
        {"-0.000000000000000000001", "-0.000000000000000000001"},
        {"1e20", "100000000000000000000"},
        {"'NaN'", "NaN"},
        {"2.50::numeric(10, 4)", "2.5000"},
    };
    for (const auto& c : cases) {
        const auto frame = run(store, std::string("SELECT ") + c.literal + "::numeric AS n");
        EXPECT_EQ(frame->at(0, "n"), Value(c.text)) << c.literal;
    }
}

TEST_F(PostgreSQLDataStoreTest, FailingStatementRaisesTheServersPrimaryMessage) {
    PostgreSQLDataStore store(url());
    const std::int64_t backend = backend_of(store);
    const struct {
        const char* sql;
        const char* message;
    } cases[] = {
        {"SELECT * FROM kolv_missing_table", "relation \"kolv_missing_table\" does not exist"},
        {"SELEC 1", "syntax error at or near \"SELEC\""},
        {"SELECT 1 / 0", "division by zero"},
        {"SELECT 1; SELECT nope", "column \"nope\" does not exist"},
        {"SELECT $1", "there is no parameter $1"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(store, c.sql), c.message) << c.sql;
    // The same connection serves on.
    EXPECT_EQ(backend_of(store), backend);
}

TEST_F(PostgreSQLDataStoreTest, TextOfSeveralStatementsReturnsTheLastTable) {
    PostgreSQLDataStore store(url());
    const auto rows = run(store,
                          "CREATE TEMP TABLE numbers (n int); INSERT INTO numbers VALUES (2), (1); "
                          "SELECT n FROM numbers ORDER BY n");
    ASSERT_EQ(rows->size(), 2u);
    EXPECT_EQ(rows->at(1, "n"), Value(2));
    const auto update = run(store, "UPDATE numbers SET n = n + 1");
    EXPECT_TRUE(update->columns().empty());
    EXPECT_TRUE(update->empty());
    EXPECT_TRUE(run(store, "  ")->columns().empty());
    EXPECT_THROW(run(store, std::string("SELECT 1\0; DROP TABLE numbers", 30)), kolv_core::InvalidArgumentError);
    EXPECT_EQ(run(store, "SELECT count(*) AS c FROM numbers")->at(0, "c"), Value(2));
}

// Many socket reads and writes for one query: nothing is lost or left waiting between them.
TEST_F(PostgreSQLDataStoreTest, LargeStatementsAndResultsTravelWhole) {
    PostgreSQLDataStore store(url());
    const std::string text(4 * 1024 * 1024, 'x');
    EXPECT_EQ(run(store, "SELECT length('" + text + "') AS n")->at(0, "n"), Value(4 * 1024 * 1024));
    const auto rows = run(store, "SELECT i, repeat('y', 1000) AS s FROM generate_series(1, 20000) AS i");
    ASSERT_EQ(rows->size(), 20000u);
    EXPECT_EQ(rows->at(19999, "i"), Value(20000));
    EXPECT_EQ(rows->at(19999, "s").as_str().size(), 1000u);
}

// A table past the store's limits stops its statement on the server, rows counted as they come:
// the series would run for hours and take terabytes. The same connection serves on, idle. (Rows of
// a kilobyte: what the server sent before it stopped is read row by row, slowly under sanitizers.)
TEST_F(PostgreSQLDataStoreTest, ResultPastItsLimitsStopsTheStatementOnTheServer) {
    PostgreSQLDataStore observer(url());
    const ResultLimits limits{1000, std::size_t{4} << 20};
    const std::string rows_message = "The SQL result holds more than 1000 rows: the statement was stopped.";
    const std::string bytes_message = "The SQL result holds more than 4194304 bytes: the statement was stopped.";
    const std::string endless = "SELECT repeat('x', 1000) AS s, generate_series(1, 1000000000) AS i";
    const struct {
        bool read_only;
        std::string sql;
        std::string message;
    } cases[] = {
        {false, endless, rows_message},
        {true, endless, rows_message},
        {false, "SELECT repeat('x', 100000) AS s, generate_series(1, 1000000000)", bytes_message},
        {false, "SELECT 1; " + endless + "; SELECT 2", rows_message},
        {false, "SELECT repeat('x', 1000) AS s FROM generate_series(1, 100000) AS a, generate_series(1, 100000) AS b",
         rows_message},
        {false, "BEGIN; " + endless,
         rows_message + "; the SQL text left a transaction open: it was rolled back with every change it made"},
    };
    for (const auto& c : cases) {
        PostgreSQLDataStore store(c.read_only ? reader_url() : url(), c.read_only, limits);
        const std::int64_t backend = backend_of(store);
        EXPECT_EQ(error_of(store, c.sql), c.message) << c.sql;
        EXPECT_EQ(backend_of(store), backend) << c.sql;
        const auto activity =
            run(observer, "SELECT state FROM pg_stat_activity WHERE pid = " + std::to_string(backend));
        EXPECT_EQ(activity->at(0, "state"), Value("idle")) << c.sql;
    }
    // Each table of a text counts alone; the limit itself is within.
    PostgreSQLDataStore store(url(), false, limits);
    const std::string thousand = "SELECT i FROM generate_series(1, 1000) AS i";
    const auto frame = run(store, thousand + "; " + thousand);
    ASSERT_EQ(frame->size(), 1000u);
    EXPECT_EQ(frame->at(999, "i"), Value(1000));
}

// A read-only store lets one plain query through and refuses everything else before it reaches
// the server, whatever the role could do; a change a query makes through a function is stopped by
// the READ ONLY block, and what else such a function may do is the role's to decide.
TEST_F(PostgreSQLDataStoreTest, ReadOnlyStoreRunsOnePlainQueryAndNothingElse) {
    const std::string t = "kolv_read_only_" + std::to_string(::getpid());
    PostgreSQLDataStore owner(url());
    run(owner, "DROP TABLE IF EXISTS " + t + "; CREATE TABLE " + t + " (v int); INSERT INTO " + t +
                   " VALUES (1); CREATE OR REPLACE FUNCTION " + t + "_write() RETURNS int LANGUAGE sql AS "
                   "'UPDATE " + t + " SET v = 2 RETURNING v'; GRANT SELECT ON " + t + " TO " + reader().name() +
                   "; GRANT EXECUTE ON FUNCTION " + t + "_write() TO " + reader().name());
    PostgreSQLDataStore store(reader_url(), true);
    EXPECT_TRUE(store.read_only());
    EXPECT_FALSE(owner.read_only());

    const std::string not_a_query =
        "a read-only store runs one query per text: SELECT, VALUES, TABLE or EXPLAIN of one, without INTO, "
        "FOR UPDATE/SHARE or a data-modifying WITH";
    const std::string refused[] = {
        "UPDATE " + t + " SET v = 2",
        "INSERT INTO " + t + " VALUES (3)",
        "DELETE FROM " + t,
        "CREATE TABLE " + t + "_x (a int)",
        "WITH c AS (UPDATE " + t + " SET v = 2 RETURNING v) SELECT * FROM c",
        "EXPLAIN ANALYZE WITH c AS (DELETE FROM " + t + " RETURNING v) SELECT * FROM c",
        "EXPLAIN UPDATE " + t + " SET v = 2",
        "SELECT v INTO TEMP " + t + "_copy FROM " + t,
        "SELECT 1 AS a INTO " + t + "_new UNION SELECT 2",
        "SELECT v FROM " + t + " FOR UPDATE",
        "SELECT * FROM (SELECT v FROM " + t + " FOR KEY SHARE) AS s",
        "COPY (SELECT 1) TO PROGRAM 'true'",
        "COPY " + t + " TO '/tmp/kolv_never_written'",
        "DO $$ BEGIN END $$",
        "CALL kolv_missing_procedure()",
        "LISTEN kolv_channel",
        "NOTIFY kolv_channel",
        "SET statement_timeout = 0",
        "SHOW server_version",
        "BEGIN READ WRITE",
        "COMMIT",
        "PREPARE p AS SELECT 1",
        "DECLARE c CURSOR FOR SELECT 1",
        "LOCK TABLE " + t,
        "VACUUM " + t,
        "LOAD 'plpgsql'",
        // One statement per text: it cannot end the read-only block to write after it.
        "COMMIT; UPDATE " + t + " SET v = 2",
        "SELECT 1; SELECT 2",
        "",
        "-- only a comment",
    };
    for (const auto& sql : refused) EXPECT_EQ(error_of(store, sql), not_a_query) << sql;

    const struct {
        std::string sql;
        const char* message;
    } failing[] = {
        // The parser's message is the server's.
        {"SELEC 1", "syntax error at or near \"SELEC\""},
        {"SELECT 'open", "unterminated quoted string at or near \"'open\""},
        // A query that writes through a function meets the READ ONLY block.
        {"SELECT " + t + "_write()", "cannot execute UPDATE in a read-only transaction"},
        // What a function may do besides is the role's to decide.
        {"SELECT pg_read_file('postgresql.conf')", "permission denied for function pg_read_file"},
        // libpg_query would need more stack than a thread has to describe a text this long.
        {"SELECT 1" + [] {
             std::string chain;
             for (int i = 0; i < 200000; ++i) chain += "+1";
             return chain;
         }(),
         "a read-only store reads SQL texts of at most 10000 tokens"},
    };
    for (const auto& c : failing) EXPECT_EQ(error_of(store, c.sql), c.message) << c.sql.substr(0, 80);

    const std::string queries[] = {
        "SELECT v FROM " + t,
        "VALUES (1)",
        "TABLE " + t,
        "(SELECT v FROM " + t + ") UNION SELECT 2 ORDER BY 1 LIMIT 1",
        "WITH c AS (SELECT v FROM " + t + ") SELECT v FROM c;",
        "EXPLAIN SELECT v FROM " + t,
        "EXPLAIN (ANALYZE, COSTS OFF) SELECT v FROM " + t,
    };
    for (const auto& sql : queries) EXPECT_FALSE(run(store, sql)->empty()) << sql;

    // 10,000 tokens pass, 10,002 do not.
    std::string list = "SELECT 1 IN (1";
    for (int i = 0; i < 4996; ++i) list += ", 1";
    EXPECT_EQ(run(store, list + ") AS found")->at(0, "found"), Value(true));
    EXPECT_EQ(error_of(store, list + ", 1) AS found"), "a read-only store reads SQL texts of at most 10000 tokens");

    // Settings a query makes do not outlive it.
    run(store, "SELECT set_config('kolv.setting', 'changed', false)");
    EXPECT_EQ(run(store, "SELECT coalesce(current_setting('kolv.setting', true), '') AS s")->at(0, "s"), Value(""));
    EXPECT_EQ(run(owner, "SELECT v FROM " + t)->at(0, "v"), Value(1));
    run(owner, "DROP TABLE " + t + "; DROP FUNCTION " + t + "_write()");
}

// Cancelled while the server runs it, the sleep stops on the server: the same connection answers
// the next query (a sleeping one could not), and the server shows it idle.
TEST_F(PostgreSQLDataStoreTest, CancelledQueryStopsOnTheServerAndTheConnectionServesOn) {
    PostgreSQLDataStore observer(url());
    for (const bool read_only : {false, true}) {
        PostgreSQLDataStore store(read_only ? reader_url() : url(), read_only);
        const std::int64_t backend = backend_of(store);
        EXPECT_TRUE(kolv_test::run_task(cancelled_once_running(store, observer, backend, "SELECT pg_sleep(30)")));
        EXPECT_EQ(backend_of(store), backend) << read_only;
        const auto activity =
            run(observer, "SELECT state FROM pg_stat_activity WHERE pid = " + std::to_string(backend));
        EXPECT_EQ(activity->at(0, "state"), Value("idle")) << read_only;
        if (read_only) {
            const std::string refusal = error_of(store, "SELECT 1 FROM pg_sleep(0) FOR UPDATE");
            EXPECT_EQ(refusal.substr(0, 25), "a read-only store runs on");
        }
    }
}

// Each text ends outside any transaction block: a block it leaves open or failed is rolled back
// and the text fails, so no later statement of any caller runs inside it or fails for it, and no
// change that was rolled back reads as done; nor, when the text committed some before, as undone.
TEST_F(PostgreSQLDataStoreTest, TextThatLeavesATransactionOpenIsRolledBackAndFails) {
    PostgreSQLDataStore store(url());
    PostgreSQLDataStore observer(url());
    run(store, "CREATE TEMP TABLE changes (v int)");
    const std::int64_t backend = backend_of(store);
    const std::string left_open = "the SQL text left a transaction open: it was rolled back with every change it made";
    const std::string kept = "the SQL text left a transaction open: its statements after its last COMMIT were rolled "
                             "back, those before it stay committed";
    const struct {
        const char* sql;
        std::string message;
        int committed;  // rows of `changes` after the text
    } cases[] = {
        {"BEGIN; INSERT INTO changes VALUES (1)", left_open, 0},
        {"BEGIN; INSERT INTO changes VALUES (1); SELECT 1 / 0", "division by zero; " + left_open, 0},
        {"BEGIN; SELECT 1 / 0; COMMIT", "division by zero; " + left_open, 0},
        // BEGIN in the middle takes the statements before it into its block.
        {"INSERT INTO changes VALUES (1); BEGIN; SELECT 1", left_open, 0},
        {"BEGIN; SAVEPOINT s; INSERT INTO changes VALUES (1); RELEASE s", left_open, 0},
        {"BEGIN; INSERT INTO changes VALUES (1); ROLLBACK; BEGIN; INSERT INTO changes VALUES (1)", left_open, 0},
        // What a COMMIT of the text committed stays, and the message says so.
        {"BEGIN; SELECT 1; COMMIT; START TRANSACTION; INSERT INTO changes VALUES (1)", kept, 0},
        {"UPDATE changes SET v = 0; BEGIN; INSERT INTO changes VALUES (1); COMMIT; BEGIN", kept, 1},
        {"INSERT INTO changes VALUES (1); COMMIT; BEGIN; INSERT INTO changes VALUES (1); SELECT 1 / 0",
         "division by zero; " + kept, 2},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_of(store, c.sql), c.message) << c.sql;
        EXPECT_EQ(run(store, "SELECT count(*) AS n FROM changes")->at(0, "n"), Value(c.committed)) << c.sql;
        const auto activity =
            run(observer, "SELECT state FROM pg_stat_activity WHERE pid = " + std::to_string(backend));
        EXPECT_EQ(activity->at(0, "state"), Value("idle")) << c.sql;
    }
    EXPECT_EQ(backend_of(store), backend);
    // A text that ends its own block keeps its changes.
    run(store, "BEGIN; INSERT INTO changes VALUES (1); COMMIT");
    EXPECT_EQ(run(store, "SELECT count(*) AS n FROM changes")->at(0, "n"), Value(3));
}

// Cancelled inside the caller's own block, the statement stops and the block is rolled back with
// what it changed.
TEST_F(PostgreSQLDataStoreTest, CancelledStatementInsideATransactionLeavesNoneOpen) {
    PostgreSQLDataStore store(url());
    PostgreSQLDataStore observer(url());
    run(store, "CREATE TEMP TABLE changes (v int)");
    const std::int64_t backend = backend_of(store);
    EXPECT_TRUE(kolv_test::run_task(cancelled_once_running(
        store, observer, backend, "BEGIN; INSERT INTO changes VALUES (1); SELECT pg_sleep(30)")));
    const auto activity = run(observer, "SELECT state FROM pg_stat_activity WHERE pid = " + std::to_string(backend));
    EXPECT_EQ(activity->at(0, "state"), Value("idle"));
    EXPECT_EQ(run(store, "SELECT count(*) AS n FROM changes")->at(0, "n"), Value(0));
    EXPECT_EQ(backend_of(store), backend);
}

// After LISTEN, libpq would keep every notification for a reader that never comes.
TEST_F(PostgreSQLDataStoreTest, NotificationsAreDropped) {
    PostgreSQLDataStore store(url());
    run(store, "LISTEN kolv_channel");
    const std::size_t before = heap_in_use();
    const auto sent =
        run(store, "SELECT count(pg_notify('kolv_channel', i::text)) AS n FROM generate_series(1, 50000) AS i");
    EXPECT_EQ(sent->at(0, "n"), Value(50000));
    EXPECT_EQ(run(store, "SELECT 1 AS n")->at(0, "n"), Value(1));
    const std::size_t after = heap_in_use();
    EXPECT_LT(after > before ? after - before : 0, std::size_t{1} << 20);
}

// Statements in flight when their io_context goes are stopped on the server, not left running.
TEST_F(PostgreSQLDataStoreTest, StatementsInFlightStopWhenTheirIoContextIsDestroyed) {
    PostgreSQLDataStore observer(url());
    const std::string sleep = "SELECT pg_sleep(600) AS kolv_orphan_" + std::to_string(::getpid());
    const std::string running = "SELECT count(*) AS n FROM pg_stat_activity WHERE pid <> pg_backend_pid() AND "
                                "state = 'active' AND strpos(query, '" + sleep + "') > 0";
    const auto count_running = [&] { return run(observer, running)->at(0, "n").as_int(); };
    std::vector<std::unique_ptr<PostgreSQLDataStore>> stores;
    for (int i = 0; i < 5; ++i) stores.push_back(std::make_unique<PostgreSQLDataStore>(url()));
    {
        asio::io_context io;
        for (auto& store : stores) asio::co_spawn(io, store->query(sleep), asio::detached);
        const auto deadline = std::chrono::steady_clock::now() + kolv_test::kPatience;
        while (count_running() < 5 && std::chrono::steady_clock::now() < deadline) {
            io.run_for(std::chrono::milliseconds(10));
        }
        ASSERT_EQ(count_running(), 5);
    }
    const auto deadline = std::chrono::steady_clock::now() + kolv_test::kPatience;
    while (count_running() > 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(count_running(), 0);
}

TEST_F(PostgreSQLDataStoreTest, ConcurrentQueriesOnOneStoreEachGetTheirOwnResult) {
    PostgreSQLDataStore store(url());
    asio::io_context io;
    std::vector<std::future<DataFramePtr>> results;
    for (int i = 0; i < 10; ++i) {
        std::string sql = "SELECT " + std::to_string(i) + " AS n, pg_backend_pid() AS pid FROM pg_sleep(0.01)";
        results.push_back(asio::co_spawn(io, store.query(std::move(sql)), asio::use_future));
    }
    io.run();
    std::int64_t backend = -1;
    for (int i = 0; i < 10; ++i) {
        const DataFramePtr frame = results[static_cast<std::size_t>(i)].get();
        ASSERT_EQ(frame->size(), 1u);
        EXPECT_EQ(frame->at(0, "n"), Value(i));
        if (i == 0) backend = frame->at(0, "pid").as_int();
        EXPECT_EQ(frame->at(0, "pid"), Value(backend));  // one connection, one statement at a time
    }
}

TEST_F(PostgreSQLDataStoreTest, CancelledWaiterLeavesTheLine) {
    PostgreSQLDataStore store(url());
    asio::io_context io;
    asio::cancellation_signal cancel_second;
    auto first = asio::co_spawn(io, store.query("SELECT 1 AS n FROM pg_sleep(0.2)"), asio::use_future);
    auto second = asio::co_spawn(io, store.query("SELECT 2 AS n"),
                                 asio::bind_cancellation_slot(cancel_second.slot(), asio::use_future));
    auto third = asio::co_spawn(io, store.query("SELECT 3 AS n"), asio::use_future);
    asio::post(io, [&] { cancel_second.emit(asio::cancellation_type::terminal); });
    io.run();
    EXPECT_EQ(first.get()->at(0, "n"), Value(1));
    try {
        second.get();
        ADD_FAILURE() << "the second query was not cancelled";
    } catch (...) {
        EXPECT_TRUE(kolv_core::is_cancellation(std::current_exception()));
    }
    EXPECT_EQ(third.get()->at(0, "n"), Value(3));
}

// One store used from an io_context that four threads run: each text runs on a strand of its own
// (as a caller's coroutine does on a multi-threaded io_context) and every fourth is cancelled a
// moment after it starts, waiting in line or running. Every text ends with its own row or as
// cancelled, and the store serves on. ThreadSanitizer checks the store's state between threads.
TEST_F(PostgreSQLDataStoreTest, OneStoreServesTextsFromSeveralThreads) {
    PostgreSQLDataStore store(url());
    asio::io_context io;
    constexpr int kTexts = 200;
    std::vector<asio::cancellation_signal> signals(kTexts);
    std::vector<std::future<DataFramePtr>> results;
    for (int i = 0; i < kTexts; ++i) {
        const auto strand = asio::make_strand(io);
        std::string sql = "SELECT " + std::to_string(i) + " AS n" + (i % 10 == 0 ? " FROM pg_sleep(0.005)" : "");
        auto& signal = signals[static_cast<std::size_t>(i)];
        results.push_back(asio::co_spawn(strand, store.query(std::move(sql)),
                                         asio::bind_cancellation_slot(signal.slot(), asio::use_future)));
        if (i % 4 != 0) continue;
        auto timer = std::make_shared<asio::steady_timer>(strand, std::chrono::milliseconds(i % 7));
        timer->async_wait(
            [timer, &signal](boost::system::error_code) { signal.emit(asio::cancellation_type::terminal); });
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) threads.emplace_back([&io] { io.run(); });
    for (auto& thread : threads) thread.join();
    int answered = 0;
    for (int i = 0; i < kTexts; ++i) {
        try {
            const DataFramePtr frame = results[static_cast<std::size_t>(i)].get();
            ASSERT_EQ(frame->size(), 1u) << i;
            EXPECT_EQ(frame->at(0, "n"), Value(i));
            ++answered;
        } catch (...) {
            EXPECT_TRUE(kolv_core::is_cancellation(std::current_exception())) << i;
            EXPECT_EQ(i % 4, 0) << "text " << i << " was not cancelled";
        }
    }
    EXPECT_GE(answered, kTexts * 3 / 4);
    EXPECT_EQ(run(store, "SELECT 7 AS n")->at(0, "n"), Value(7));
}

TEST_F(PostgreSQLDataStoreTest, LostConnectionFailsClearlyAndTheNextQueryReconnects) {
    PostgreSQLDataStore store(url());
    const std::int64_t backend = backend_of(store);
    EXPECT_EQ(error_of(store, "SELECT pg_terminate_backend(pg_backend_pid())"),
              "terminating connection due to administrator command");
    EXPECT_NE(backend_of(store), backend);
    // COPY would leave the connection waiting for data: it is refused and the connection replaced.
    EXPECT_EQ(error_of(store, "COPY (SELECT 1) TO STDOUT"), "COPY to or from the client is not supported");
    EXPECT_EQ(run(store, "SELECT 7 AS n")->at(0, "n"), Value(7));
}

// `piece` written `times` times.
std::string repeated(const std::string& piece, int times) {
    std::string text;
    for (int i = 0; i < times; ++i) text += piece;
    return text;
}

// The deepest texts within the read-only check's token limit, each nesting one construct as deep as
// the limit lets it, and the deepest it parses on the caller's thread (1,000 tokens): the check
// answers each on the smallest host stack (libpg_query describes a parse tree recursively), as a
// refusal or a pass, never a crash. Needs no server.
TEST(PostgreSQLReadOnlyCheck, DeepestTextsWithinTheTokenLimitPassOnTheSmallestStack) {
    const struct {
        std::string sql;
        bool accepted;
    } cases[] = {
        {"SELECT " + repeated("NOT ", 9990) + "true", true},
        {"SELECT " + repeated("- ", 9990) + "1", true},
        {"SELECT 1" + repeated(" + 1", 4995), true},
        {"SELECT 1" + repeated("::int", 4995), true},
        {"SELECT " + repeated("(", 4995) + "1" + repeated(")", 4995), true},
        {"SELECT " + repeated("abs(", 3300) + "1" + repeated(")", 3300), true},
        {"SELECT " + repeated("(SELECT ", 3300) + "1" + repeated(")", 3300), true},
        {"SELECT " + repeated("ARRAY[", 3300) + "1" + repeated("]", 3300), true},
        {"SELECT " + repeated("ROW(", 3300) + "1" + repeated(")", 3300), true},
        {"SELECT " + repeated("CASE WHEN true THEN ", 1995) + "1" + repeated(" END", 1995), true},
        {"SELECT 1" + repeated(" UNION SELECT 1", 3330), true},
        {"SELECT 1 FROM t" + repeated(" JOIN t ON true", 2495), true},
        {"SELECT * FROM " + repeated("(SELECT * FROM ", 1660) + "t" + repeated(") s", 1660), true},
        {"SELECT 1" + repeated(" IS NULL", 4990), true},
        {"EXPLAIN SELECT " + repeated("NOT ", 9985) + "true", true},
        {"SELECT 1" + repeated(" + 1", 4995) + " FOR UPDATE", false},
        {"SELECT " + repeated("NOT ", 998) + "true", true},
        {"SELECT " + repeated("(SELECT ", 332) + "1" + repeated(")", 332), true},
        {"SELECT " + repeated("EXISTS (SELECT ", 249) + "1" + repeated(")", 249), true},
    };
    for (const auto& c : cases) {
        std::string outcome;
        kolv_test::run_on_smallest_stack([&] {
            try {
                kolv_datastore::sql_data_store::require_plain_query(c.sql);
                outcome = "accepted";
            } catch (const kolv_core::RuntimeError& e) {
                outcome = e.what();
            }
        });
        EXPECT_EQ(outcome == "accepted", c.accepted) << c.sql.substr(0, 40) << ": " << outcome;
    }
}

// Needs no server.
TEST(PostgreSQLDataStore, ConnectionFailuresAreClear) {
    asio::io_context io;
    asio::ip::tcp::acceptor silent(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const auto silent_port = std::to_string(silent.local_endpoint().port());
    std::string closed_port;
    {
        asio::ip::tcp::acceptor closed(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        closed_port = std::to_string(closed.local_endpoint().port());
    }
    const struct {
        std::string conninfo;
        const char* part;
    } cases[] = {
        {"host=127.0.0.1 port=" + closed_port, "Connection refused"},
        {"not a connection string", "missing \"=\" after \"not\" in connection info string"},
        // A server that accepts but never answers: libpq's connect_timeout bounds the wait.
        {"host=127.0.0.1 connect_timeout=2 port=" + silent_port,
         "connection to the PostgreSQL server timed out after 2 seconds"},
    };
    for (const auto& c : cases) {
        PostgreSQLDataStore store(c.conninfo);
        std::string message;
        try {
            kolv_test::run_task(store.query("SELECT 1"));
        } catch (const kolv_core::RuntimeError& e) {
            message = e.what();
        }
        EXPECT_NE(message.find(c.part), std::string::npos) << message;
    }
}

}  // namespace
