#include "kolv_datastore/sql_data_store/postgresql_data_store.hpp"

#include <libpq-fe.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "kolv_core/errors.hpp"
#include "kolv_core/utils/text.hpp"
#include "kolv_datastore/sql_data_store/postgresql_read_only.hpp"

namespace kolv_datastore::sql_data_store {

namespace {

namespace asio = boost::asio;
using kolv_core::RuntimeError;
using kolv_core::Task;
using kolv_core::Value;

// Built-in type identifiers, fixed in the server's catalog.
constexpr Oid kBoolType = 16;
constexpr Oid kInt8Type = 20;
constexpr Oid kInt2Type = 21;
constexpr Oid kInt4Type = 23;
constexpr Oid kFloat4Type = 700;
constexpr Oid kFloat8Type = 701;

// How long the server of a stopped statement may stay silent before the connection is dropped, and
// how long it may go on sending what it had sent before it stopped (a socket's worth of rows, read
// one at a time).
constexpr auto kCancelGrace = std::chrono::seconds(1);
constexpr auto kStopLimit = std::chrono::seconds(10);
// How often a cancelled statement that has not ended is asked again to stop: the server ignores a
// request that reaches it before it has read the statement.
constexpr auto kCancelRepeat = std::chrono::milliseconds(100);

constexpr char kCopyMessage[] = "COPY to or from the client is not supported";
constexpr char kLeftOpenMessage[] =
    "the SQL text left a transaction open: it was rolled back with every change it made";
constexpr char kLeftOpenAfterCommitMessage[] =
    "the SQL text left a transaction open: its statements after its last COMMIT were rolled back, those before it "
    "stay committed";

struct ResultDeleter {
    void operator()(PGresult* result) const noexcept { PQclear(result); }
};
using Result = std::unique_ptr<PGresult, ResultDeleter>;

// libpq ends its messages with a line feed.
std::string message_text(const char* message) { return std::string(kolv_core::utils::strip(message ? message : "")); }

std::string connection_error(const PGconn* conn) {
    std::string message = message_text(conn ? PQerrorMessage(conn) : nullptr);
    return message.empty() ? "the connection to the PostgreSQL server failed" : message;
}

// The server's primary message; libpq's own text for failures that never reached the server.
std::string error_of(const PGresult& result, const PGconn* conn) {
    if (const char* primary = PQresultErrorField(&result, PG_DIAG_MESSAGE_PRIMARY)) return primary;
    std::string message = message_text(PQresultErrorMessage(&result));
    return message.empty() ? connection_error(conn) : message;
}

Value integer_of(std::string_view text) {
    std::int64_t number = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (error != std::errc() || end != text.data() + text.size()) return std::string(text);
    return number;
}

// The server writes the shortest text that reads back exactly, and NaN, Infinity, -Infinity.
Value float_of(std::string_view text) {
    double number = 0.0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (error != std::errc() || end != text.data() + text.size()) return std::string(text);
    return number;
}

Value cell_value(const PGresult& result, int row, int column) {
    if (PQgetisnull(&result, row, column)) return {};
    const std::string_view text(PQgetvalue(&result, row, column),
                                static_cast<std::size_t>(PQgetlength(&result, row, column)));
    switch (PQftype(&result, column)) {
        case kBoolType: return text == "t";
        case kInt2Type:
        case kInt4Type:
        case kInt8Type: return integer_of(text);
        case kFloat4Type:
        case kFloat8Type: return float_of(text);
        default: return std::string(text);
    }
}

std::vector<std::string> columns_of(const PGresult& result) {
    std::vector<std::string> columns;
    columns.reserve(static_cast<std::size_t>(PQnfields(&result)));
    for (int column = 0; column < PQnfields(&result); ++column) columns.emplace_back(PQfname(&result, column));
    return columns;
}

// One row of the result, with the bytes it takes once held.
std::pair<DataFrame::Row, std::size_t> row_of(const PGresult& result, int row) {
    const int width = PQnfields(&result);
    std::pair<DataFrame::Row, std::size_t> held;
    held.first.reserve(static_cast<std::size_t>(width));
    for (int column = 0; column < width; ++column) {
        held.first.push_back(cell_value(result, row, column));
        held.second += held_bytes(held.first.back());
    }
    return held;
}

// `connect_timeout` of the connection string; libpq waits without limit for zero or less.
std::optional<std::chrono::seconds> connect_timeout_of(PGconn* conn) {
    PQconninfoOption* options = PQconninfo(conn);
    std::int64_t seconds = 0;
    for (const PQconninfoOption* option = options; option && option->keyword; ++option) {
        if (std::string_view(option->keyword) != "connect_timeout" || !option->val) continue;
        const std::string_view text = kolv_core::utils::strip(option->val);
        std::from_chars(text.data(), text.data() + text.size(), seconds);
    }
    PQconninfoFree(options);
    if (seconds <= 0) return std::nullopt;
    return std::chrono::seconds(seconds);
}

// Runs the task against a timer on this executor: true when the task ended first (its error
// rethrown), false when the time ran out. The group ends the loser before it completes.
Task<bool> finished_within(asio::steady_timer::duration limit, Task<void> task) {
    const auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, limit);
    auto group = asio::experimental::make_parallel_group(asio::co_spawn(executor, std::move(task), asio::deferred),
                                                         timer.async_wait(asio::deferred));
    auto [order, task_error, timer_error] =
        co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    if (order[0] == 0) {
        if (task_error) std::rethrow_exception(task_error);
        co_return true;
    }
    // The timer only fails when the caller's cancellation reached it.
    if (timer_error) throw boost::system::system_error(asio::error::operation_aborted);
    co_return false;
}

// Hands the connection to one query at a time, in arrival order, to callers on any threads. A
// waiter sleeps on a timer that the query before it sets to expire when it leaves; the waiter's own
// cancellation takes it out of line. The line, each waiter's grant and each waiter's timer are
// touched under the mutex only, so a hand-over never races the waiter that starts or ends its sleep.
class Turnstile {
public:
    // The right to use the connection, given back when destroyed.
    class Turn {
    public:
        explicit Turn(Turnstile& turnstile) noexcept : turnstile_(&turnstile) {}
        Turn(Turn&& other) noexcept : turnstile_(std::exchange(other.turnstile_, nullptr)) {}
        Turn& operator=(Turn&&) = delete;
        ~Turn() {
            if (turnstile_) turnstile_->leave();
        }

    private:
        Turnstile* turnstile_;
    };

    Task<Turn> enter();

private:
    struct Waiter {
        explicit Waiter(const asio::any_io_executor& executor)
            : wake(executor, asio::steady_timer::time_point::max()) {}
        asio::steady_timer wake;
        bool granted = false;
    };

    // A waiter's place in line, or the turn at once when nobody holds it. A waiter that ends before
    // taking its turn leaves the line, or, when the turn was already handed to it, passes it on.
    class Place {
    public:
        Place(Turnstile& turnstile, Waiter& waiter);
        ~Place();
        Place(const Place&) = delete;
        Place& operator=(const Place&) = delete;
        // Whether the turn is the waiter's; if so, it is the caller's from now on.
        bool take();

    private:
        Turnstile& turnstile_;
        Waiter& waiter_;
        bool taken_ = false;
    };

    Task<void> sleep(Waiter& waiter);
    void leave() noexcept;
    void hand_on() noexcept;  // with the mutex held

    std::mutex mutex_;
    bool taken_ = false;
    std::deque<Waiter*> line_;
};

Turnstile::Place::Place(Turnstile& turnstile, Waiter& waiter) : turnstile_(turnstile), waiter_(waiter) {
    const std::lock_guard lock(turnstile_.mutex_);
    if (turnstile_.taken_) {
        turnstile_.line_.push_back(&waiter_);
    } else {
        turnstile_.taken_ = true;
        waiter_.granted = true;
    }
}

Turnstile::Place::~Place() {
    if (taken_) return;
    const std::lock_guard lock(turnstile_.mutex_);
    if (waiter_.granted) {
        turnstile_.hand_on();
    } else {
        auto& line = turnstile_.line_;
        line.erase(std::find(line.begin(), line.end(), &waiter_));
    }
}

bool Turnstile::Place::take() {
    const std::lock_guard lock(turnstile_.mutex_);
    taken_ = waiter_.granted;
    return taken_;
}

Task<Turnstile::Turn> Turnstile::enter() {
    Waiter waiter(co_await asio::this_coro::executor);
    Place place(*this, waiter);
    if (!place.take()) {
        co_await sleep(waiter);
        if (!place.take()) throw boost::system::system_error(asio::error::operation_aborted);
    }
    co_return Turn(*this);
}

// Ends when the turn is handed over (at once when it was before the wait began) or the caller is
// cancelled; the wait starts under the mutex, so no hand-over falls between the check and the wait.
Task<void> Turnstile::sleep(Waiter& waiter) {
    boost::system::error_code woken;
    auto token = asio::redirect_error(asio::use_awaitable, woken);
    co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(
        [this, &waiter](auto handler) {
            const std::lock_guard lock(mutex_);
            waiter.wake.async_wait(std::move(handler));
        },
        token);
}

void Turnstile::leave() noexcept {
    const std::lock_guard lock(mutex_);
    hand_on();
}

void Turnstile::hand_on() noexcept {
    if (line_.empty()) {
        taken_ = false;
        return;
    }
    Waiter* next = line_.front();
    line_.pop_front();
    next->granted = true;
    // Ends a wait under way and lets one that has yet to start end at once.
    next->wake.expires_at(asio::steady_timer::time_point::min());
}

// Gives libpq's socket back to libpq without closing it.
class Released {
public:
    explicit Released(asio::posix::stream_descriptor& socket) noexcept : socket_(socket) {}
    ~Released() { socket_.release(); }
    Released(const Released&) = delete;
    Released& operator=(const Released&) = delete;

private:
    asio::posix::stream_descriptor& socket_;
};

}  // namespace

// The connection and its line of queries. No Asio object outlives a query, so the store follows
// whichever io_context its caller runs on.
class PostgreSQLDataStore::Session {
public:
    Session(std::string conninfo, bool read_only, ResultLimits limits)
        : conninfo_(std::move(conninfo)), read_only_(read_only), limits_(limits) {}
    ~Session() { disconnect(); }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    Task<DataFramePtr> query(std::string sql);
    bool read_only() const noexcept { return read_only_; }

private:
    // Stops on the server the statement of a query whose coroutine is destroyed before its end (its
    // io_context went): a closed connection alone leaves the statement running to its end.
    class InFlightGuard {
    public:
        explicit InFlightGuard(Session& session) noexcept : session_(session) {}
        ~InFlightGuard() {
            if (session_.in_flight_) session_.disconnect();
        }
        InFlightGuard(const InFlightGuard&) = delete;
        InFlightGuard& operator=(const InFlightGuard&) = delete;

    private:
        Session& session_;
    };

    // Simple: one or more statements in one text. Extended: exactly one statement.
    enum class Protocol { simple, extended };
    enum class Wait { read, write, read_or_write };
    // What the server sent for one text: the last table, and the first error. Rows come one at a
    // time (single-row mode) into the table being read, counted against the store's limits; a
    // table past them ends the reading with `overflow`.
    struct Outcome {
        DataFramePtr frame;
        DataFramePtr reading;
        std::optional<ResultBudget> budget;
        std::optional<std::string> error;
        std::exception_ptr overflow;
        bool committed = false;  // a statement of the text committed (COMMIT, END)
    };
    // Whether the tables read are kept (a text's) or only read through (a stopped statement's); errors
    // are kept either way.
    enum class Keep { tables, nothing };

    // A text's table, or the failure it ended with where the session goes on after it.
    struct Attempt {
        DataFramePtr frame;
        std::exception_ptr failure;
    };

    bool usable() const noexcept;
    Task<void> connect();
    Task<void> poll_connection();
    Task<Attempt> attempt(const char* sql, Protocol protocol);
    Task<DataFramePtr> run_writable(const std::string& sql);
    Task<DataFramePtr> run_read_only(const std::string& sql);
    Task<DataFramePtr> execute(const char* sql, Protocol protocol);
    void send(const char* sql, Protocol protocol);
    Task<void> flush();
    Task<Outcome> collect(Keep keep);
    void take(Outcome& outcome, const PGresult& result, Keep keep) const;
    void take_rows(Outcome& outcome, const PGresult& result) const;
    Task<void> wait_socket(Wait wait);
    bool tls_pending() const;
    void drop_notifications() const;
    Task<void> abandon(bool roll_back);
    Task<void> stop_statement(bool roll_back);
    Task<void> drain();
    Task<void> roll_back_stopped();
    void request_cancel() const;
    void disconnect() noexcept;

    const std::string conninfo_;
    const bool read_only_;
    const ResultLimits limits_;
    Turnstile turnstile_;
    PGconn* conn_ = nullptr;
    bool in_flight_ = false;  // a statement was sent and not all its results were read
    std::size_t results_read_ = 0;  // how many results libpq handed over, to see a server still sending
    bool committed_ = false;        // the last text read whole committed some of its statements
};

Task<DataFramePtr> PostgreSQLDataStore::Session::query(std::string sql) {
    require_no_nul(sql);
    if (read_only_) require_plain_query(sql);
    const Turnstile::Turn turn = co_await turnstile_.enter();
    const InFlightGuard guard(*this);
    if (!usable()) co_await connect();
    if (read_only_) co_return co_await run_read_only(sql);
    co_return co_await run_writable(sql);
}

bool PostgreSQLDataStore::Session::usable() const noexcept {
    return conn_ && !in_flight_ && PQstatus(conn_) == CONNECTION_OK;
}

Task<void> PostgreSQLDataStore::Session::connect() {
    disconnect();
    conn_ = PQconnectStart(conninfo_.c_str());
    if (!conn_) throw RuntimeError("out of memory", nullptr);
    std::exception_ptr failure;
    try {
        if (PQstatus(conn_) == CONNECTION_BAD) throw RuntimeError(connection_error(conn_), nullptr);
        PQsetNoticeReceiver(conn_, [](void*, const PGresult*) {}, nullptr);
        if (const auto timeout = connect_timeout_of(conn_)) {
            auto polling = poll_connection();
            if (!co_await finished_within(*timeout, std::move(polling))) {
                throw RuntimeError("connection to the PostgreSQL server timed out after " +
                                       std::to_string(timeout->count()) + " seconds",
                                   nullptr);
            }
        } else {
            co_await poll_connection();
        }
        if (PQsetnonblocking(conn_, 1) != 0) throw RuntimeError(connection_error(conn_), nullptr);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        disconnect();
        std::rethrow_exception(failure);
    }
}

// libpq's asynchronous connection loop; the socket may change between steps.
Task<void> PostgreSQLDataStore::Session::poll_connection() {
    PostgresPollingStatusType status = PGRES_POLLING_WRITING;
    for (;;) {
        switch (status) {
            case PGRES_POLLING_OK: co_return;
            case PGRES_POLLING_READING: co_await wait_socket(Wait::read); break;
            case PGRES_POLLING_WRITING: co_await wait_socket(Wait::write); break;
            case PGRES_POLLING_ACTIVE: break;
            default: throw RuntimeError(connection_error(conn_), nullptr);
        }
        status = PQconnectPoll(conn_);
    }
}

// A cancellation or a lost connection is raised at once; any other failure is handed back, for the
// session to end its transaction block first.
Task<PostgreSQLDataStore::Session::Attempt> PostgreSQLDataStore::Session::attempt(const char* sql, Protocol protocol) {
    Attempt attempt;
    try {
        attempt.frame = co_await execute(sql, protocol);
    } catch (...) {
        attempt.failure = std::current_exception();
    }
    if (attempt.failure && (kolv_core::is_cancellation(attempt.failure) || !usable())) {
        std::rethrow_exception(attempt.failure);
    }
    co_return attempt;
}

// A text that leaves a transaction block open or failed would have every later statement of
// every caller run inside it or fail: the block is rolled back and the text fails, also when its
// statements succeeded, since their changes are gone. What a COMMIT of the text committed stays, and
// the message says so, lest the caller repeat it.
Task<DataFramePtr> PostgreSQLDataStore::Session::run_writable(const std::string& sql) {
    committed_ = false;
    auto [frame, failure] = co_await attempt(sql.c_str(), Protocol::simple);
    if (PQtransactionStatus(conn_) == PQTRANS_IDLE) {
        if (failure) std::rethrow_exception(failure);
        co_return frame;
    }
    const std::string left_open = committed_ ? kLeftOpenAfterCommitMessage : kLeftOpenMessage;
    co_await execute("ROLLBACK", Protocol::simple);
    if (!failure) throw RuntimeError(left_open, nullptr);
    throw RuntimeError(kolv_core::error_message(failure) + "; " + left_open, failure);
}

// The statement runs alone in a read-only transaction block that is always rolled back, so
// nothing it sets (SET, SET ROLE) outlives it.
Task<DataFramePtr> PostgreSQLDataStore::Session::run_read_only(const std::string& sql) {
    co_await execute("BEGIN READ ONLY", Protocol::simple);
    auto [frame, failure] = co_await attempt(sql.c_str(), Protocol::extended);
    std::exception_ptr rollback_failure;
    try {
        co_await execute("ROLLBACK", Protocol::simple);
    } catch (...) {
        rollback_failure = std::current_exception();
    }
    if (failure) std::rethrow_exception(failure);
    if (rollback_failure) std::rethrow_exception(rollback_failure);
    co_return frame;
}

// Sends one text and reads all its results. A failure of the connection drops it (the next query
// connects anew); a cancellation stops the statement on the server first, and so does a table past
// the store's limits.
Task<DataFramePtr> PostgreSQLDataStore::Session::execute(const char* sql, Protocol protocol) {
    send(sql, protocol);
    Outcome outcome;
    std::exception_ptr failure;
    try {
        co_await flush();
        outcome = co_await collect(Keep::tables);
    } catch (...) {
        failure = std::current_exception();
    }
    if (kolv_core::is_cancellation(failure)) {
        // Awaits would fail at once on the caller's cancellation; it stays recorded for the caller.
        const bool throwing = co_await asio::this_coro::throw_if_cancelled();
        co_await asio::this_coro::throw_if_cancelled(false);
        co_await abandon(true);
        co_await asio::this_coro::throw_if_cancelled(throwing);
    } else if (failure) {
        disconnect();
    }
    if (failure) std::rethrow_exception(failure);
    committed_ = outcome.committed;
    if (outcome.overflow) {
        // The block the statement leaves is the text's to end, as after any failed statement.
        co_await abandon(false);
        std::rethrow_exception(outcome.overflow);
    }
    in_flight_ = false;
    if (!outcome.error && PQstatus(conn_) == CONNECTION_BAD) outcome.error = connection_error(conn_);
    if (outcome.error) throw RuntimeError(std::move(*outcome.error), nullptr);
    co_return outcome.frame ? std::move(outcome.frame) : std::make_shared<DataFrame>();
}

// Rows come one at a time (single-row mode), so that they are counted as they arrive and libpq never
// holds a whole table.
void PostgreSQLDataStore::Session::send(const char* sql, Protocol protocol) {
    const int sent = protocol == Protocol::simple
                         ? PQsendQuery(conn_, sql)
                         : PQsendQueryParams(conn_, sql, 0, nullptr, nullptr, nullptr, nullptr, 0);
    if (!sent || !PQsetSingleRowMode(conn_)) {
        RuntimeError error(connection_error(conn_), nullptr);
        disconnect();
        throw error;
    }
    in_flight_ = true;
}

Task<void> PostgreSQLDataStore::Session::flush() {
    for (;;) {
        const int pending = PQflush(conn_);
        if (pending == 0) co_return;
        if (pending < 0) throw RuntimeError(connection_error(conn_), nullptr);
        // The server may be writing to us while we write to it: read too.
        co_await wait_socket(Wait::read_or_write);
        if (!PQconsumeInput(conn_)) throw RuntimeError(connection_error(conn_), nullptr);
    }
}

// Reads every result of the text sent, or up to the row past the store's limits. A lost connection
// shows as an error result (the server's last words when it sent any), after which libpq reports no
// more.
Task<PostgreSQLDataStore::Session::Outcome> PostgreSQLDataStore::Session::collect(Keep keep) {
    Outcome outcome;
    for (;;) {
        drop_notifications();
        while (!PQisBusy(conn_)) {
            const Result result(PQgetResult(conn_));
            if (!result) co_return outcome;
            ++results_read_;
            take(outcome, *result, keep);
            if (outcome.overflow) co_return outcome;
        }
        co_await wait_socket(Wait::read);
        if (!PQconsumeInput(conn_) && PQisBusy(conn_)) throw RuntimeError(connection_error(conn_), nullptr);
    }
}

// A statement's rows come as single-row results, then a result without rows that ends its table.
void PostgreSQLDataStore::Session::take(Outcome& outcome, const PGresult& result, Keep keep) const {
    const ExecStatusType status = PQresultStatus(&result);
    if (status == PGRES_COPY_IN || status == PGRES_COPY_OUT || status == PGRES_COPY_BOTH) {
        throw RuntimeError(kCopyMessage, nullptr);
    }
    switch (status) {
        case PGRES_SINGLE_TUPLE:
            if (keep == Keep::tables) take_rows(outcome, result);
            break;
        case PGRES_TUPLES_OK:
            if (keep == Keep::nothing) break;
            take_rows(outcome, result);
            if (outcome.overflow) break;
            outcome.frame = std::move(outcome.reading);
            outcome.budget.reset();
            break;
        case PGRES_COMMAND_OK:
            // END answers COMMIT too, and a COMMIT of a failed block answers ROLLBACK.
            if (std::string_view(PQcmdStatus(const_cast<PGresult*>(&result))) == "COMMIT") outcome.committed = true;
            outcome.frame = std::make_shared<DataFrame>();
            break;
        case PGRES_EMPTY_QUERY: outcome.frame = std::make_shared<DataFrame>(); break;
        default:
            outcome.reading.reset();
            if (!outcome.error) outcome.error = error_of(result, conn_);
    }
}

// Adds the result's rows to the table being read, the first starting it: only the last table of a
// text is returned, so the one before goes.
void PostgreSQLDataStore::Session::take_rows(Outcome& outcome, const PGresult& result) const {
    if (!outcome.reading) {
        outcome.frame.reset();
        outcome.reading = std::make_shared<DataFrame>(columns_of(result), std::vector<DataFrame::Row>{});
        outcome.budget.emplace(limits_);
    }
    for (int row = 0; row < PQntuples(&result); ++row) {
        auto [values, bytes] = row_of(result, row);
        try {
            outcome.budget->charge_row(bytes);
        } catch (const RuntimeError&) {
            outcome.overflow = std::current_exception();
            outcome.reading.reset();
            return;
        }
        outcome.reading->add_row(std::move(values));
    }
}

// Waits until libpq's socket is ready. The socket is registered afresh for each wait, so what is
// ready already shows at once although Asio watches edge-triggered, and libpq may replace the
// socket while connecting. Bytes that libpq's TLS layer holds do not show on the socket: they are
// checked first.
Task<void> PostgreSQLDataStore::Session::wait_socket(Wait wait) {
    const int fd = PQsocket(conn_);
    if (fd < 0) throw RuntimeError(connection_error(conn_), nullptr);
    if (wait != Wait::write && tls_pending()) co_return;
    asio::posix::stream_descriptor socket(co_await asio::this_coro::executor, fd);
    const Released released(socket);
    using Type = asio::posix::stream_descriptor::wait_type;
    if (wait != Wait::read_or_write) {
        co_await socket.async_wait(wait == Wait::read ? Type::wait_read : Type::wait_write, asio::use_awaitable);
        co_return;
    }
    auto group = asio::experimental::make_parallel_group(socket.async_wait(Type::wait_read, asio::deferred),
                                                         socket.async_wait(Type::wait_write, asio::deferred));
    auto [order, read_error, write_error] =
        co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    const boost::system::error_code first = order[0] == 0 ? read_error : write_error;
    if (first) throw boost::system::system_error(first);
}

bool PostgreSQLDataStore::Session::tls_pending() const {
    const auto* tls = static_cast<SSL*>(PQsslStruct(conn_, "OpenSSL"));
    return tls && SSL_pending(tls) > 0;
}

// LISTEN makes libpq keep every notification the session receives until it is asked for them;
// nobody asks, so they go as they come, like the server's notices.
void PostgreSQLDataStore::Session::drop_notifications() const {
    while (PGnotify* notification = PQnotifies(conn_)) PQfreemem(notification);
}

// The caller gave up on the statement, or its table passed the limits: stop it on the server, read
// what it still sends and, for a caller that gave up, roll back the transaction block it leaves, so
// the connection serves the next query outside any block; drop the connection when that takes too
// long or fails. Never throws: the caller rethrows what brought it here.
Task<void> PostgreSQLDataStore::Session::abandon(bool roll_back) {
    bool stopped = false;
    try {
        co_await stop_statement(roll_back);
        stopped = true;
    } catch (...) {
        // A stop that failed, timed out or was cancelled once more leaves the connection unusable.
    }
    if (!stopped) disconnect();
}

Task<void> PostgreSQLDataStore::Session::stop_statement(bool roll_back) {
    const RuntimeError late("the PostgreSQL server did not stop the statement", nullptr);
    auto flushed = flush();  // a statement sent only in part cannot be stopped
    if (!co_await finished_within(kCancelGrace, std::move(flushed))) throw late;
    const auto start = std::chrono::steady_clock::now();
    auto heard = start;
    for (;;) {
        request_cancel();
        const std::size_t before = results_read_;
        auto drained = drain();
        if (co_await finished_within(kCancelRepeat, std::move(drained))) break;
        const auto now = std::chrono::steady_clock::now();
        if (results_read_ != before) heard = now;
        if (now - heard > kCancelGrace || now - start > kStopLimit) throw late;
    }
    in_flight_ = false;
    if (!roll_back || PQtransactionStatus(conn_) == PQTRANS_IDLE) co_return;
    auto rolled_back = roll_back_stopped();
    if (!co_await finished_within(kCancelGrace, std::move(rolled_back))) throw late;
}

// Reads what the statement still sends; a wait cut short leaves the rest for the next read.
Task<void> PostgreSQLDataStore::Session::drain() { co_await collect(Keep::nothing); }

// Within a grace period of the stop: no cancellation of its own, unlike `execute`.
Task<void> PostgreSQLDataStore::Session::roll_back_stopped() {
    send("ROLLBACK", Protocol::simple);
    co_await flush();
    const Outcome outcome = co_await collect(Keep::nothing);
    in_flight_ = false;
    if (outcome.error || PQtransactionStatus(conn_) != PQTRANS_IDLE) {
        throw RuntimeError(outcome.error.value_or(kLeftOpenMessage), nullptr);
    }
}

// libpq 15 has only the blocking cancel request: one short exchange with the server. When it
// fails, the statement runs on and the grace period decides.
void PostgreSQLDataStore::Session::request_cancel() const {
    PGcancel* cancel = PQgetCancel(conn_);
    if (!cancel) return;
    char error[256];
    PQcancel(cancel, error, sizeof error);
    PQfreeCancel(cancel);
}

// A statement in flight is stopped first: the server would run it to its end although nobody reads it.
void PostgreSQLDataStore::Session::disconnect() noexcept {
    if (conn_ && in_flight_ && PQstatus(conn_) == CONNECTION_OK) request_cancel();
    if (conn_) PQfinish(conn_);
    conn_ = nullptr;
    in_flight_ = false;
}

PostgreSQLDataStore::PostgreSQLDataStore(std::string conninfo, bool read_only, ResultLimits limits)
    : session_(std::make_unique<Session>(std::move(conninfo), read_only, limits)) {}

PostgreSQLDataStore::~PostgreSQLDataStore() = default;

// Each text runs on a strand of its own, so that its own concurrent waits (a time limit, a socket
// read or write) and its caller's cancellation never run on two threads at once when several
// threads run the io_context; texts meet only in the session's line, which locks.
kolv_core::Task<DataFramePtr> PostgreSQLDataStore::query(std::string sql) {
    const auto strand = asio::make_strand(co_await asio::this_coro::executor);
    auto task = session_->query(std::move(sql));
    co_return co_await asio::co_spawn(strand, std::move(task), asio::use_awaitable);
}

bool PostgreSQLDataStore::read_only() const noexcept { return session_->read_only(); }

std::string PostgreSQLDataStore::type_name() const {
    return "kolv_datastore.sql_data_store.postgresql_data_store.PostgreSQLDataStore";
}

}  // namespace kolv_datastore::sql_data_store
