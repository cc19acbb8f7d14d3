// A read-only SQLite store over a small database file (FTS3, FTS4, FTS5 and R*Tree tables besides
// plain ones), given any bytes as a statement text: it answers within its low result and value
// bounds or raises an error of the project's hierarchy, a statement running past a short limit is
// cancelled, and afterwards the file, what the store reads from it and the process's SQLite
// settings are as before.
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/system_error.hpp>

#include "kolv_core/errors.hpp"
#include "kolv_datastore/sql_data_store/sql_data_store.hpp"
#include "support/sqlite_process_settings.hpp"

namespace {

namespace asio = boost::asio;
using kolv_datastore::sql_data_store::DataFramePtr;
using kolv_datastore::sql_data_store::held_bytes;
using kolv_datastore::sql_data_store::ResultLimits;
using kolv_datastore::sql_data_store::SQLiteDataStore;
using kolv_datastore::sql_data_store::SQLiteStoreOptions;

constexpr char kSchema[] =
    "CREATE TABLE prices(item TEXT PRIMARY KEY, price INTEGER, note BLOB);"
    "INSERT INTO prices VALUES ('tea', 3, x'00ff'), ('cake', 5, NULL);"
    "CREATE INDEX by_price ON prices(price);"
    "CREATE VIEW cheap AS SELECT item FROM prices WHERE price < 4;"
    "CREATE TABLE log(line TEXT);"
    "CREATE TRIGGER logged AFTER UPDATE ON prices BEGIN INSERT INTO log VALUES (new.item); END;"
    "CREATE VIRTUAL TABLE notes3 USING fts3(body);"
    "CREATE VIRTUAL TABLE notes4 USING fts4(body, tokenize=porter);"
    "CREATE VIRTUAL TABLE notes5 USING fts5(body);"
    "INSERT INTO notes3 VALUES ('green tea'), ('lemon cake');"
    "INSERT INTO notes4 SELECT body FROM notes3;"
    "INSERT INTO notes5 SELECT body FROM notes3;"
    "CREATE VIRTUAL TABLE boxes USING rtree(id, min_x, max_x, min_y, max_y);"
    "INSERT INTO boxes VALUES (1, 0, 1, 0, 1), (2, 0.5, 2, 0.5, 2);";
constexpr char kCheck[] =
    "SELECT (SELECT group_concat(item || price, ',') FROM prices) || (SELECT count(*) FROM notes4 WHERE body "
    "MATCH 'tea') || (SELECT count(*) FROM notes5('cake')) || (SELECT count(*) FROM boxes WHERE max_x > 1) AS rows";
// How long a statement may run before it is cancelled.
constexpr auto kLimit = std::chrono::milliseconds(50);
// SQLite's own allocations stay below this, so one statement cannot take the fuzzer's memory.
constexpr sqlite3_int64 kHeapLimit = 256 << 20;
// Low bounds of the store, which every answer must keep.
constexpr ResultLimits kResultLimits{1000, 1 << 20};
constexpr int kMaxValueBytes = 1 << 16;

using ProcessSettings = kolv_test::SqliteProcessSettings;

std::string contents_of(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

// The database file, the read-only store over it and what both hold before any input.
struct Fixture {
    Fixture() {
        sqlite3_hard_heap_limit64(kHeapLimit);
        folder = std::filesystem::temp_directory_path() / ("kolv_fuzz_sqlite_" + std::to_string(::getpid()));
        std::filesystem::create_directories(folder);
        path = (folder / "shop.db").string();
        std::filesystem::remove(path);
        SQLiteDataStore(path).execute(kSchema);
        bytes = contents_of(path);
        store = std::make_unique<SQLiteDataStore>(
            path, SQLiteStoreOptions{.read_only = true, .result_limits = kResultLimits, .max_value_bytes = kMaxValueBytes});
        rows = store->execute(kCheck)->repr();
        settings = ProcessSettings{};
    }
    ~Fixture() {
        store.reset();
        std::filesystem::remove_all(folder);
    }
    Fixture(const Fixture&) = delete;
    Fixture& operator=(const Fixture&) = delete;

    std::filesystem::path folder;
    std::string path;
    std::string bytes;
    std::unique_ptr<SQLiteDataStore> store;
    std::string rows;
    ProcessSettings settings;
};

// Whether an answer keeps the store's bounds: rows, bytes held and the length of each value.
bool within_bounds(const DataFramePtr& frame) {
    if (frame->size() > kResultLimits.max_rows) return false;
    std::size_t bytes = 0;
    for (const auto& row : frame->rows()) {
        for (const auto& value : row) {
            const auto blob = value.as<kolv_datastore::sql_data_store::Blob>();
            const std::size_t length = value.is_str() ? value.as_str().size() : blob ? blob->bytes.size() : 0;
            if (length > static_cast<std::size_t>(kMaxValueBytes)) return false;
            bytes += held_bytes(value);
        }
    }
    return bytes <= kResultLimits.max_bytes;
}

// Runs the text, cancelled after kLimit; every failure is an error of the hierarchy or the
// cancellation, and every answer keeps the store's bounds.
void run(SQLiteDataStore& store, const std::string& sql) {
    asio::io_context io;
    asio::cancellation_signal signal;
    auto result = asio::co_spawn(io, store.query(sql), asio::bind_cancellation_slot(signal.slot(), asio::use_future));
    asio::steady_timer limit(io, kLimit);
    limit.async_wait([&signal](const boost::system::error_code& error) {
        if (!error) signal.emit(asio::cancellation_type::terminal);
    });
    while (result.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io.run_one();
    limit.cancel();
    io.run();
    try {
        if (!within_bounds(result.get())) std::abort();
    } catch (const kolv_core::Error&) {
    } catch (const boost::system::system_error& error) {
        if (error.code() != asio::error::operation_aborted) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Fixture fixture;
    run(*fixture.store, std::string(reinterpret_cast<const char*>(data), size));
    if (!(ProcessSettings{} == fixture.settings)) std::abort();
    if (fixture.store->execute(kCheck)->repr() != fixture.rows) std::abort();
    if (contents_of(fixture.path) != fixture.bytes) std::abort();
    return 0;
}
