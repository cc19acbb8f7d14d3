// DataFrame: a table of rows with named columns.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "kolv_core/value.hpp"

namespace kolv_datastore::sql_data_store {

class DataFrame : public kolv_core::Object {
public:
    using Row = std::vector<kolv_core::Value>;

    DataFrame() = default;
    DataFrame(std::vector<std::string> columns, std::vector<Row> rows);

    const std::vector<std::string>& columns() const noexcept { return columns_; }
    const std::vector<Row>& rows() const noexcept { return rows_; }
    std::size_t size() const noexcept { return rows_.size(); }
    bool empty() const noexcept { return rows_.empty(); }
    // The value of a row in the named column; KeyError for an unknown column.
    const kolv_core::Value& at(std::size_t row, const std::string& column) const;
    void add_row(Row row);

    std::string type_name() const override;
    // Header line of column names, then one line per row of quoted values, tab-separated.
    std::string repr() const override;
    bool truth() const override { return !empty(); }
    bool equals(const kolv_core::Object& other) const override;

private:
    std::vector<std::string> columns_;
    std::vector<Row> rows_;
};

using DataFramePtr = std::shared_ptr<DataFrame>;

// What one SQL text may return, counted as its rows arrive: a model can write a statement whose
// result would not fit in memory (a cross join of large tables), and nothing else would stop it.
struct ResultLimits {
    std::size_t max_rows = 1'000'000;
    std::size_t max_bytes = std::size_t{256} << 20;  // the rows' values as held in memory
};

// Counts one result's rows and bytes against its limits; past either it throws a RuntimeError
// naming the limit, and the store stops the statement.
class ResultBudget {
public:
    explicit ResultBudget(ResultLimits limits) : limits_(limits) {}
    // Charges one row of the given values' held bytes (`held_bytes` below).
    void charge_row(std::size_t bytes);
    std::size_t rows() const noexcept { return rows_; }
    std::size_t bytes() const noexcept { return bytes_; }

private:
    ResultLimits limits_;
    std::size_t rows_ = 0;
    std::size_t bytes_ = 0;
};

// The memory one result value takes in a DataFrame: the value itself and the bytes of its text or
// blob. Only the kinds a store returns (None, bool, int, float, str, Blob) are measured.
std::size_t held_bytes(const kolv_core::Value& value);

// Raw bytes, as a SQL BLOB; quoted like b'\x00ab'.
class Blob : public kolv_core::Object {
public:
    explicit Blob(std::string bytes) : bytes(std::move(bytes)) {}
    std::string bytes;
    std::string type_name() const override { return "bytes"; }
    std::string repr() const override;
    bool truth() const override { return !bytes.empty(); }
    bool equals(const kolv_core::Object& other) const override;
};

}  // namespace kolv_datastore::sql_data_store
