#include "kolv_datastore/sql_data_store/sql_data_store.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "kolv_core/errors.hpp"
#include "kolv_core/utils/stack_thread.hpp"
#include "kolv_core/utils/text.hpp"
#include "kolv_datastore/sql_data_store/sqlite_pragmas.hpp"

namespace kolv_datastore::sql_data_store {

namespace {

namespace asio = boost::asio;

constexpr char READ_ONLY_REFUSAL[] = "not authorized: the store is read-only and runs only statements that read";
constexpr char PROCESS_REFUSAL[] = "not authorized: the statement would change a setting of the whole process";
constexpr char FUNCTION_REFUSAL[] = "not authorized: fts3_tokenizer reads and sets addresses of the process";

// How many virtual-machine steps a statement makes between two looks at its cancellation.
constexpr int STEPS_BETWEEN_CANCELLATION_CHECKS = 1000;

// How long a wait for a lock sleeps between two looks at its cancellation.
constexpr std::chrono::milliseconds LOCK_WAIT_SLICE{10};

std::exception_ptr cancellation() {
    return std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted));
}

// ---- the connection: runs texts on the worker thread -------------------------------------------

class Statement {
public:
    Statement(sqlite3* db, const char*& tail, const char* end) {
        // A failed prepare leaves no statement.
        failed_ = sqlite3_prepare_v2(db, tail, static_cast<int>(end - tail), &stmt_, &tail) != SQLITE_OK;
    }
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    bool failed() const noexcept { return failed_; }
    sqlite3_stmt* get() const noexcept { return stmt_; }

private:
    sqlite3_stmt* stmt_ = nullptr;
    bool failed_ = false;
};

kolv_core::Value column_value(sqlite3_stmt* stmt, int i) {
    switch (sqlite3_column_type(stmt, i)) {
        case SQLITE_INTEGER: return static_cast<std::int64_t>(sqlite3_column_int64(stmt, i));
        case SQLITE_FLOAT: return sqlite3_column_double(stmt, i);
        case SQLITE_TEXT: {
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
            return std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt, i)));
        }
        case SQLITE_BLOB: {
            const auto* data = static_cast<const char*>(sqlite3_column_blob(stmt, i));
            const auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt, i));
            return std::make_shared<Blob>(data ? std::string(data, size) : std::string());
        }
        default: return {};
    }
}

std::vector<std::string> column_names(sqlite3_stmt* stmt) {
    std::vector<std::string> columns;
    for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
        const char* name = sqlite3_column_name(stmt, i);
        columns.emplace_back(name ? name : "");
    }
    return columns;
}

// Whether a statement only reads, by what SQLite asks the authorizer while preparing it.
bool is_read(int action, const char* first, const char* second) {
    switch (action) {
        case SQLITE_SELECT:
        case SQLITE_READ:
        case SQLITE_RECURSIVE: return true;
        // Asked while a table-valued PRAGMA is set up, and while a virtual table (R*Tree, FTS)
        // prepares the writes to its own tables as it connects. Nothing is written during a prepare;
        // a statement that writes is refused after its prepare, and the file is open read-only.
        case SQLITE_INSERT:
        case SQLITE_UPDATE:
        case SQLITE_DELETE: return true;
        case SQLITE_FUNCTION: return sqlite3_stricmp(second, "load_extension") != 0;
        case SQLITE_PRAGMA: return is_reading_pragma(first, second != nullptr);
        default: return false;
    }
}

// One SQLite connection, used by the worker thread alone (sqlite3_interrupt aside). An authorizer
// judges each statement while it is prepared, before anything of it acts: a PRAGMA sets what it
// sets during the prepare already.
class Connection {
public:
    Connection(const std::string& path, const SQLiteStoreOptions& options)
        : read_only_(options.read_only), result_limits_(options.result_limits) {
        const int flags = read_only_ ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
        if (sqlite3_open_v2(path.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
            const std::string message = db_ ? sqlite3_errmsg(db_) : "out of memory";
            sqlite3_close(db_);
            throw kolv_core::RuntimeError(message, nullptr);
        }
        guard_connection(db_, options.max_value_bytes, read_only_);
        try {
            printf_ = std::make_unique<BoundedPrintf>(db_, options.max_value_bytes);
        } catch (...) {
            sqlite3_close(db_);
            throw;
        }
        sqlite3_set_authorizer(db_, &Connection::authorize, this);
        sqlite3_progress_handler(db_, STEPS_BETWEEN_CANCELLATION_CHECKS, &Connection::is_cancelled, this);
        sqlite3_busy_handler(db_, &Connection::wait_for_lock, this);
    }
    ~Connection() { sqlite3_close(db_); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    bool read_only() const noexcept { return read_only_; }

    // The table of the text's last statement; stops with an error once `cancelled` is set.
    DataFramePtr run(const std::string& sql, const std::atomic<bool>& cancelled);

    // Thread-safe: stops the statement running now.
    void interrupt() noexcept { sqlite3_interrupt(db_); }

private:
    static int authorize(void* self, int action, const char* first, const char* second, const char*, const char*);
    static int is_cancelled(void* self);
    static int wait_for_lock(void* self, int attempt);

    DataFramePtr run_statement(sqlite3_stmt* stmt);
    void require_read(sqlite3_stmt* stmt);
    std::string error_message() const;
    void note_busy_timeout_pragma();
    void keep_lock_wait_handler();

    sqlite3* db_ = nullptr;
    std::unique_ptr<BoundedPrintf> printf_;  // used by db_, so made after and gone after it
    const bool read_only_;
    const ResultLimits result_limits_;
    const char* refusal_ = nullptr;              // why the authorizer refused the statement being run
    const std::atomic<bool>* cancelled_ = nullptr;  // of the text being run
    int busy_timeout_ms_ = 0;                    // as the texts' PRAGMA busy_timeout set it
    bool busy_timeout_pragma_ = false;           // in the statement being prepared
    bool reading_busy_timeout_ = false;          // the store's own look at it
    std::chrono::steady_clock::time_point lock_wait_start_;
};

DataFramePtr Connection::run(const std::string& sql, const std::atomic<bool>& cancelled) {
    cancelled_ = &cancelled;
    const char* tail = sql.data();
    const char* const end = sql.data() + sql.size();
    DataFramePtr result = std::make_shared<DataFrame>();
    while (!kolv_core::utils::is_blank(std::string_view(tail, static_cast<std::size_t>(end - tail)))) {
        if (cancelled) throw kolv_core::RuntimeError(sqlite3_errstr(SQLITE_INTERRUPT), nullptr);
        refusal_ = nullptr;
        const Statement statement(db_, tail, end);
        const std::string prepare_error = statement.failed() ? error_message() : std::string();
        keep_lock_wait_handler();
        if (statement.failed()) throw kolv_core::RuntimeError(prepare_error, nullptr);
        if (!statement.get()) continue;  // a comment or a lone ';'
        if (read_only_) require_read(statement.get());
        result = run_statement(statement.get());
    }
    return result;
}

// Each row is charged as SQLite steps it, so a statement stops at the result's bound.
DataFramePtr Connection::run_statement(sqlite3_stmt* stmt) {
    const int width = sqlite3_column_count(stmt);
    auto frame = std::make_shared<DataFrame>(column_names(stmt), std::vector<DataFrame::Row>{});
    ResultBudget budget(result_limits_);
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        DataFrame::Row row;
        row.reserve(static_cast<std::size_t>(width));
        std::size_t bytes = 0;
        for (int i = 0; i < width; ++i) {
            row.push_back(column_value(stmt, i));
            bytes += held_bytes(row.back());
        }
        budget.charge_row(bytes);
        frame->add_row(std::move(row));
    }
    if (rc != SQLITE_DONE) throw kolv_core::RuntimeError(error_message(), nullptr);
    return frame;
}

// What the authorizer lets through may still write (VACUUM INTO asks it nothing).
void Connection::require_read(sqlite3_stmt* stmt) {
    if (!sqlite3_stmt_readonly(stmt)) throw kolv_core::RuntimeError(READ_ONLY_REFUSAL, nullptr);
}

std::string Connection::error_message() const { return refusal_ ? refusal_ : sqlite3_errmsg(db_); }

int Connection::authorize(void* self, int action, const char* first, const char* second, const char*, const char*) {
    auto& connection = *static_cast<Connection*>(self);
    if (action == SQLITE_PRAGMA && sets_process_setting(first, second != nullptr)) {
        connection.refusal_ = PROCESS_REFUSAL;
        return SQLITE_DENY;
    }
    if (action == SQLITE_FUNCTION && second && !is_callable_function(second)) {
        connection.refusal_ = FUNCTION_REFUSAL;
        return SQLITE_DENY;
    }
    if (action == SQLITE_PRAGMA && sqlite3_stricmp(first, "busy_timeout") == 0) connection.note_busy_timeout_pragma();
    if (connection.read_only_ && !is_read(action, first, second)) {
        connection.refusal_ = READ_ONLY_REFUSAL;
        return SQLITE_DENY;
    }
    return SQLITE_OK;
}

// The progress handler: a non-zero answer stops the statement. sqlite3_interrupt alone may miss a
// statement that starts just after it.
int Connection::is_cancelled(void* self) {
    const std::atomic<bool>* cancelled = static_cast<Connection*>(self)->cancelled_;
    return cancelled && cancelled->load() ? 1 : 0;
}

// SQLite's PRAGMA busy_timeout replaces any busy handler with its own, which no cancellation reaches.
// The pragma acts on the timeout the store keeps (it reports it, or sets it); once the statement is
// prepared, the store's handler comes back with the timeout the pragma left.
void Connection::note_busy_timeout_pragma() {
    if (reading_busy_timeout_) return;
    busy_timeout_pragma_ = true;
    sqlite3_busy_timeout(db_, busy_timeout_ms_);
}

void Connection::keep_lock_wait_handler() {
    if (!busy_timeout_pragma_) return;
    busy_timeout_pragma_ = false;
    reading_busy_timeout_ = true;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, "PRAGMA busy_timeout", -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW) {
        busy_timeout_ms_ = sqlite3_column_int(stmt, 0);
    }
    sqlite3_finalize(stmt);
    reading_busy_timeout_ = false;
    sqlite3_busy_handler(db_, &Connection::wait_for_lock, this);
}

// The busy handler: waits for a lock up to the texts' timeout in short sleeps, and gives up (SQLite
// then fails the statement with SQLITE_BUSY) once the text is cancelled or the store is closing.
int Connection::wait_for_lock(void* self, int attempt) {
    auto& connection = *static_cast<Connection*>(self);
    const auto now = std::chrono::steady_clock::now();
    if (attempt == 0) connection.lock_wait_start_ = now;
    const auto deadline = connection.lock_wait_start_ + std::chrono::milliseconds(connection.busy_timeout_ms_);
    if (now >= deadline || is_cancelled(self)) return 0;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(LOCK_WAIT_SLICE, deadline - now));
    return 1;
}

// ---- jobs: one text, and the way back to whoever waits for it ----------------------------------

class Job {
public:
    explicit Job(std::string sql) : sql_(std::move(sql)) {}

    const std::string& sql() const noexcept { return sql_; }
    const std::atomic<bool>& cancelled() const noexcept { return cancelled_; }
    void mark_cancelled() noexcept { cancelled_ = true; }

    // The coroutine that waits on `wake`: once the outcome is in, `wake` is cancelled on its executor.
    void attach(asio::steady_timer& wake) {
        const std::lock_guard lock(mutex_);
        wake_ = &wake;
        executor_ = wake.get_executor();
    }
    // Nothing is posted to the waiting coroutine any more.
    void detach() noexcept {
        const std::lock_guard lock(mutex_);
        wake_ = nullptr;
    }

    // The worker's outcome; wakes whoever waits. A cancelled text always ends as a cancellation.
    // The worker's reference goes with the wake-up, so that the job and its error end on the
    // waiting coroutine's thread, which read them.
    static void finish(std::shared_ptr<Job> job, DataFramePtr frame, std::exception_ptr error) {
        Job& self = *job;
        const std::lock_guard lock(self.mutex_);
        self.frame_ = std::move(frame);
        self.error_ = self.cancelled_ ? cancellation() : std::move(error);
        self.finished_ = true;
        self.finished_signal_.notify_all();
        if (self.wake_) asio::post(self.executor_, [job = std::move(job)] { job->ring(); });
    }

    bool finished() const {
        const std::lock_guard lock(mutex_);
        return finished_;
    }

    // The table, or the error rethrown; once finished.
    DataFramePtr outcome() const {
        const std::lock_guard lock(mutex_);
        if (error_) std::rethrow_exception(error_);
        return frame_;
    }

    // Blocks the calling thread until the text is finished.
    DataFramePtr wait() const {
        std::unique_lock lock(mutex_);
        finished_signal_.wait(lock, [this] { return finished_; });
        lock.unlock();
        return outcome();
    }

private:
    // On the waiting coroutine's executor.
    void ring() {
        const std::lock_guard lock(mutex_);
        if (wake_) wake_->cancel();
    }

    const std::string sql_;
    std::atomic<bool> cancelled_{false};
    mutable std::mutex mutex_;
    mutable std::condition_variable finished_signal_;
    bool finished_ = false;
    DataFramePtr frame_;
    std::exception_ptr error_;
    asio::steady_timer* wake_ = nullptr;
    asio::any_io_executor executor_;  // of `wake_`
};

// The jobs awaited from one execution context. When the context is destroyed, this service is shut
// down before the context's own (it is made later), so no worker posts to the context after that;
// the jobs are cancelled as their coroutines are destroyed.
class Waiters : public asio::execution_context::service {
public:
    static inline asio::execution_context::id id;

    explicit Waiters(asio::execution_context& context) : service(context) {}

    void add(const std::shared_ptr<Job>& job) {
        const std::lock_guard lock(mutex_);
        if (closed_) {
            job->detach();
            job->mark_cancelled();
        } else {
            jobs_.push_back(job);
        }
    }

    void remove(const Job& job) noexcept {
        const std::lock_guard lock(mutex_);
        jobs_.erase(std::remove_if(jobs_.begin(), jobs_.end(), [&job](const auto& held) { return held.get() == &job; }),
                    jobs_.end());
    }

private:
    void shutdown() override {
        const std::lock_guard lock(mutex_);
        closed_ = true;
        for (const auto& job : jobs_) {
            job->detach();
            job->mark_cancelled();
        }
        jobs_.clear();
    }

    std::mutex mutex_;
    bool closed_ = false;
    std::vector<std::shared_ptr<Job>> jobs_;
};

}  // namespace

// ---- the worker: the thread that owns the connection -------------------------------------------

class SQLiteDataStore::Worker {
public:
    Worker(const std::string& path, const SQLiteStoreOptions& options)
        : connection_(path, options), thread_(SQLITE_THREAD_STACK_BYTES, [this] { serve(); }) {}

    // Stops the running text, ends the waiting ones as cancelled, and joins the thread.
    ~Worker() {
        std::deque<std::shared_ptr<Job>> waiting;
        {
            const std::lock_guard lock(mutex_);
            stopping_ = true;
            waiting.swap(queue_);
            if (running_) {
                running_->mark_cancelled();
                connection_.interrupt();
            }
        }
        work_.notify_all();
        for (const auto& job : waiting) {
            job->mark_cancelled();
            Job::finish(job, nullptr, nullptr);
        }
        thread_.join();
    }
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    bool read_only() const noexcept { return connection_.read_only(); }

    void submit(std::shared_ptr<Job> job) {
        {
            const std::lock_guard lock(mutex_);
            queue_.push_back(std::move(job));
        }
        work_.notify_one();
    }

    // A waiting job leaves the line; the running one is stopped at once.
    void cancel(Job& job) {
        job.mark_cancelled();
        std::shared_ptr<Job> left;
        {
            const std::lock_guard lock(mutex_);
            if (running_ == &job) connection_.interrupt();
            const auto place = std::find_if(queue_.begin(), queue_.end(),
                                            [&job](const auto& held) { return held.get() == &job; });
            if (place == queue_.end()) return;
            left = std::move(*place);
            queue_.erase(place);
        }
        Job::finish(std::move(left), nullptr, nullptr);
    }

    class Waiting;

private:
    void serve() {
        while (std::shared_ptr<Job> job = next()) run(std::move(job));
    }

    // The first job in line, or null once the store is being destroyed.
    std::shared_ptr<Job> next() {
        std::unique_lock lock(mutex_);
        work_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (stopping_) return nullptr;
        std::shared_ptr<Job> job = std::move(queue_.front());
        queue_.pop_front();
        running_ = job.get();
        return job;
    }

    void run(std::shared_ptr<Job> job) {
        DataFramePtr frame;
        std::exception_ptr error;
        try {
            frame = connection_.run(job->sql(), job->cancelled());
        } catch (...) {
            error = std::current_exception();
        }
        {
            const std::lock_guard lock(mutex_);
            running_ = nullptr;
        }
        Job::finish(std::move(job), std::move(frame), std::move(error));
    }

    Connection connection_;
    std::mutex mutex_;
    std::condition_variable work_;
    std::deque<std::shared_ptr<Job>> queue_;
    Job* running_ = nullptr;
    bool stopping_ = false;
    kolv_core::utils::StackThread thread_;  // last: it starts once everything it uses exists
};

// A coroutine's wait for its job. Destroyed early (cancelled, or the coroutine destroyed with its
// io_context), it takes the job out of line or stops it.
class SQLiteDataStore::Worker::Waiting {
public:
    Waiting(Worker& worker, std::shared_ptr<Job> job, asio::steady_timer& wake)
        : worker_(worker),
          job_(std::move(job)),
          waiters_(asio::use_service<Waiters>(asio::query(wake.get_executor(), asio::execution::context))) {
        job_->attach(wake);
        waiters_.add(job_);
        worker_.submit(job_);
    }
    ~Waiting() {
        job_->detach();
        waiters_.remove(*job_);
        if (!job_->finished()) worker_.cancel(*job_);
    }
    Waiting(const Waiting&) = delete;
    Waiting& operator=(const Waiting&) = delete;

private:
    Worker& worker_;
    std::shared_ptr<Job> job_;
    Waiters& waiters_;
};

void require_no_nul(std::string_view sql) {
    if (sql.find('\0') != std::string_view::npos) {
        throw kolv_core::InvalidArgumentError("The SQL text holds a NUL character.", nullptr);
    }
}

namespace {

const SQLiteStoreOptions& checked(const SQLiteStoreOptions& options) {
    if (options.max_value_bytes <= 0) {
        throw kolv_core::InvalidArgumentError("max_value_bytes must be positive, not " +
                                                  std::to_string(options.max_value_bytes) + ".",
                                              nullptr);
    }
    return options;
}

}  // namespace

std::string BaseSQLDataStore::type_name() const { return "kolv_datastore.sql_data_store.sql_data_store.BaseSQLDataStore"; }

SQLiteDataStore::SQLiteDataStore(const std::string& path, bool read_only)
    : SQLiteDataStore(path, SQLiteStoreOptions{.read_only = read_only}) {}

SQLiteDataStore::SQLiteDataStore(const std::string& path, const SQLiteStoreOptions& options)
    : worker_(std::make_unique<Worker>(path, checked(options))) {}

SQLiteDataStore::~SQLiteDataStore() = default;

bool SQLiteDataStore::read_only() const noexcept { return worker_->read_only(); }

std::string SQLiteDataStore::type_name() const { return "kolv_datastore.sql_data_store.sql_data_store.SQLiteDataStore"; }

kolv_core::Task<DataFramePtr> SQLiteDataStore::query(std::string sql) {
    require_no_nul(sql);
    auto job = std::make_shared<Job>(std::move(sql));
    asio::steady_timer wake(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    const Worker::Waiting waiting(*worker_, job, wake);
    boost::system::error_code woken;
    co_await wake.async_wait(asio::redirect_error(asio::use_awaitable, woken));
    // Not finished: the wait was cancelled, and `waiting` stops the job as it goes.
    if (!job->finished()) std::rethrow_exception(cancellation());
    co_return job->outcome();
}

DataFramePtr SQLiteDataStore::execute(const std::string& sql) {
    require_no_nul(sql);
    auto job = std::make_shared<Job>(sql);
    worker_->submit(job);
    return job->wait();
}

}  // namespace kolv_datastore::sql_data_store
