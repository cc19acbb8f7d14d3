// What one query may spend: the guards that stop a query running away, and their counters.
#pragma once

#include <cstddef>

namespace kolv_graph::cypher {

// Past any of these, RuntimeError "Cypher query stopped: ...". Rows (or groups) gathered before
// sorting and paging; nodes and relations visited while matching, a node already bound counted
// again where a pattern meets it; work: one unit per expression evaluated, per check made for a
// binding (a label, a relation type, a property, a relation already used), per element visited by
// any walk of a value (comparing, hashing, copying, measuring it, at any depth), eight per entry of
// a map built for a returned row, per key compared while sorting and per 16 bytes of text copied,
// compared, hashed or searched; bytes held by the gathered rows, groups and values of
// count(DISTINCT ...) and by the rows returned, a returned node or relation counted as the map it
// becomes, maps and lists with their overhead.
struct ExecutionLimits {
    std::size_t max_rows = 100'000;
    std::size_t max_steps = 10'000'000;
    std::size_t max_work = 50'000'000;
    std::size_t max_row_bytes = 256 * 1024 * 1024;
};

// Bytes of text copied, compared, hashed or searched per unit of work: about the time of visiting
// one element of a value when the text is searched.
inline constexpr std::size_t TEXT_BYTES_PER_UNIT = 16;

// The running totals of one query against its limits.
class Budget {
public:
    explicit Budget(const ExecutionLimits& limits) : limits_(limits) {}

    // One node or relation visited while matching.
    void count_step() {
        if (++steps_ > limits_.max_steps) stop_steps();
    }
    void charge_work(std::size_t units) {
        work_ += units;
        if (work_ > limits_.max_work) stop_work();
    }
    // One unit, and one per TEXT_BYTES_PER_UNIT bytes of text handled with it.
    void charge_text(std::size_t bytes) { charge_work(1 + bytes / TEXT_BYTES_PER_UNIT); }
    void hold_bytes(std::size_t bytes);
    // Before a row or group is added to `count` held ones.
    void check_rows(std::size_t count) const;

    std::size_t bytes_left() const noexcept { return limits_.max_row_bytes - bytes_; }

    // What the query has charged so far.
    std::size_t steps() const noexcept { return steps_; }
    std::size_t work() const noexcept { return work_; }
    std::size_t bytes_held() const noexcept { return bytes_; }
    const ExecutionLimits& limits() const noexcept { return limits_; }

private:
    [[noreturn]] void stop_steps() const;
    [[noreturn]] void stop_work() const;

    ExecutionLimits limits_;
    std::size_t steps_ = 0;
    std::size_t work_ = 0;
    std::size_t bytes_ = 0;
};

}  // namespace kolv_graph::cypher
