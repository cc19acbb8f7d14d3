/*
 * Raises the errors that end a query once a limit is passed, each message naming the limit
 * crossed; the counting methods call these.
 */
#include "kolv_graph/cypher/budget.hpp"

#include <string>

#include "kolv_core/errors.hpp"

namespace kolv_graph::cypher {

namespace {

[[noreturn]] void stop(const std::string& reason) {
    throw kolv_core::RuntimeError("Cypher query stopped: " + reason + "; narrow the pattern", nullptr);
}

}  // namespace

void Budget::stop_steps() const {
    stop("matching visits more than " + std::to_string(limits_.max_steps) + " nodes and relations");
}

void Budget::stop_work() const {
    stop("evaluating its expressions takes more than " + std::to_string(limits_.max_work) + " units of work");
}

void Budget::hold_bytes(std::size_t bytes) {
    // Written as a subtraction so it cannot overflow: bytes_ never exceeds max_row_bytes, so the
    // difference is the room left. With a limit of 100 and 90 held, asking 20 stops, since 20 >
    // 10.
    if (bytes > limits_.max_row_bytes - bytes_) {
        stop("its rows hold more than " + std::to_string(limits_.max_row_bytes) + " bytes before paging");
    }
    bytes_ += bytes;
}

void Budget::check_rows(std::size_t count) const {
    // `count` is the number already held, so with max_rows 100 the 101st row stops.
    if (count >= limits_.max_rows) {
        stop("it returns more than " + std::to_string(limits_.max_rows) + " rows before paging");
    }
}

}  // namespace kolv_graph::cypher
