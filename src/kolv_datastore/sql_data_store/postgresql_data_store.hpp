// A SQL data store on a PostgreSQL server, through libpq. Its own library target
// (kolv_datastore_postgresql), so only hosts that use it link libpq.
#pragma once

#include <memory>
#include <string>

#include "kolv_core/task.hpp"
#include "kolv_datastore/sql_data_store/data_frame.hpp"
#include "kolv_datastore/sql_data_store/sql_data_store.hpp"

namespace kolv_datastore::sql_data_store {

// One server connection, opened at the first query (PQconnectStart/PQconnectPoll on the caller's
// io_context; a host name is still resolved with a blocking lookup, which `hostaddr` avoids) and
// opened anew by the next query once it is lost. `connect_timeout` of the connection string limits
// the whole connection attempt. Queries never block the event loop, except for the cancel request
// below. Queries of concurrent callers wait their turn: one statement in flight at a time. Callers
// may be on several threads that run one io_context: each text runs on a strand of its own and the
// texts meet only in the store's line, which locks.
//
// The result is the table of the last statement of the text. Values come back as None for NULL,
// bool, int (int2, int4, int8), float (float4, float8) and, for every other type, the server's text
// form: `numeric` therefore keeps its exact digits and scale ("12.50"). Rows arrive one at a time
// and each table of a text counts them against the store's ResultLimits: past either limit the
// statement is stopped on the server (a cancel request, as below) and the text fails with a
// RuntimeError ("The SQL result holds more than 1000000 rows: the statement was stopped."); a
// block it leaves is rolled back as below. A failing statement raises
// a RuntimeError whose message is the server's primary message ("division by zero"); a connection
// that cannot be made or is lost raises a RuntimeError with libpq's message. COPY to or from the
// client is refused. The server's notices and notifications are discarded. Each text ends outside
// any transaction block: a block it leaves open or failed is rolled back, and the text fails with a
// RuntimeError saying so (after the server's message when a statement failed) and saying, when a
// COMMIT of the text committed some of its statements, that those before its last COMMIT stay
// committed.
//
// Cancelling the awaiting coroutine sends a cancel request (libpq 15's PQcancel, which blocks the
// event loop for one connect-send-close exchange with the server, up to the system's connect
// timeout when the server cannot be reached), reads the cancelled statement's results and rolls
// back the block it leaves, so the connection serves the next query; a server that stays silent for
// a second, or still sends rows ten seconds after the request, loses the connection instead. A
// statement still in flight when the connection closes (the store destroyed, or the awaiting
// coroutine with its io_context) is cancelled first.
//
// Read-only: a text must be one plain query, as PostgreSQL's own parser (libpg_query) reads it: a
// SELECT (VALUES and TABLE included) or EXPLAIN of one, without INTO, FOR UPDATE/SHARE or a
// data-modifying WITH. Every other text (COPY, DO, CALL, LISTEN, SET, several statements, ...) and
// a text of more than 10,000 tokens fail with a RuntimeError before they reach the server. The query
// runs alone in its own `BEGIN READ ONLY` ... `ROLLBACK` block through the extended protocol, so a
// change made through a function it calls fails with the server's own error ("cannot execute UPDATE
// in a read-only transaction") and nothing it sets outlives it. What such functions may do besides
// (read server files, signal other sessions, take session advisory locks) is the role's to allow:
// give the store a role without superuser rights and with the rights it needs only.
class PostgreSQLDataStore : public BaseSQLDataStore {
public:
    // `conninfo`: a libpq connection string ("host=... dbname=..." or "postgresql://...").
    // `limits`: what one table of a text may hold (ResultLimits' defaults: 1,000,000 rows, 256 MiB).
    explicit PostgreSQLDataStore(std::string conninfo, bool read_only = false, ResultLimits limits = {});
    ~PostgreSQLDataStore() override;
    PostgreSQLDataStore(const PostgreSQLDataStore&) = delete;
    PostgreSQLDataStore& operator=(const PostgreSQLDataStore&) = delete;

    kolv_core::Task<DataFramePtr> query(std::string sql) override;
    bool read_only() const noexcept;
    std::string type_name() const override;

private:
    class Session;
    std::unique_ptr<Session> session_;
};

}  // namespace kolv_datastore::sql_data_store
