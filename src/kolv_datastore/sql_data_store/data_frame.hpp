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
