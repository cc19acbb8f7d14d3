/*
 * Implements the table, byte-string, result-budget and memory-measure types declared in the
 * header. A DataFrame keeps every row exactly as wide as its column list, and `at` relies on that
 * to turn a column name into an index. `repr` and `equals` go through each value's own quoted form
 * and equality. ResultBudget keeps running totals: each `charge_row` call adds one row and a byte
 * count, such as the sum of `held_bytes` over that row's values, and throws once either total
 * passes its limit.
 */
#include "kolv_datastore/sql_data_store/data_frame.hpp"

#include <algorithm>
#include <cstdio>

#include "kolv_core/errors.hpp"

namespace kolv_datastore::sql_data_store {

// Each row goes through `add_row`, so a row of the wrong width throws partway through
// construction.
DataFrame::DataFrame(std::vector<std::string> columns, std::vector<Row> rows) : columns_(std::move(columns)) {
    for (auto& row : rows) add_row(std::move(row));
}

void DataFrame::add_row(Row row) {
    // Three columns and a row of two values raise "a row of 2 values for 3 columns".
    if (row.size() != columns_.size()) {
        throw kolv_core::InvalidArgumentError("a row of " + std::to_string(row.size()) + " values for " +
                                              std::to_string(columns_.size()) + " columns", nullptr);
    }
    rows_.push_back(std::move(row));
}

const kolv_core::Value& DataFrame::at(std::size_t row, const std::string& column) const {
    // The column is checked before the row, so an unknown column is reported even on an empty
    // frame. With duplicate names the first one wins.
    const auto it = std::find(columns_.begin(), columns_.end(), column);
    if (it == columns_.end()) throw kolv_core::KeyError(kolv_core::quote(column), nullptr);
    if (row >= rows_.size()) throw kolv_core::KeyError(std::to_string(row), nullptr);
    // The iterator's offset is the value's place in the row, which is valid because every row
    // matches the columns.
    return rows_[row][static_cast<std::size_t>(it - columns_.begin())];
}

std::string DataFrame::type_name() const { return "kolv_datastore.sql_data_store.data_frame.DataFrame"; }

std::string DataFrame::repr() const {
    std::string out;
    // No tab goes before the first field. Columns a, b and a row 1, 'x' give "a\tb\n1\t'x'", with
    // no final newline.
    for (std::size_t i = 0; i < columns_.size(); ++i) out.append(i ? "\t" : "").append(columns_[i]);
    for (const auto& row : rows_) {
        out += '\n';
        for (std::size_t i = 0; i < row.size(); ++i) out.append(i ? "\t" : "").append(row[i].repr());
    }
    return out;
}

bool DataFrame::equals(const kolv_core::Object& other) const {
    const auto* frame = dynamic_cast<const DataFrame*>(&other);
    // Rows compare through Value equality, so an int 1 and a float 1.0 in the same cell count as
    // equal.
    return frame && frame->columns_ == columns_ && frame->rows_ == rows_;
}

std::string Blob::repr() const {
    std::string out = "b'";
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        // Bytes 0x00, 'a' and '\'' give b'\x00a\''. Eight chars hold "\xff" plus its terminator.
        if (byte == '\\' || byte == '\'') {
            out += '\\';
            out += c;
        } else if (byte >= 0x20 && byte < 0x7f) {
            out += c;
        } else {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\x%02x", byte);
            out += escape;
        }
    }
    return out + "'";
}

bool Blob::equals(const kolv_core::Object& other) const {
    const auto* blob = dynamic_cast<const Blob*>(&other);
    return blob && blob->bytes == bytes;
}

}  // namespace kolv_datastore::sql_data_store

namespace kolv_datastore::sql_data_store {

void ResultBudget::charge_row(std::size_t bytes) {
    ++rows_;
    bytes_ += bytes;
    // Both counts grow before the checks, so max_rows rows pass and the next one throws. Rows are
    // checked before bytes.
    if (rows_ > limits_.max_rows) {
        throw kolv_core::RuntimeError("The SQL result holds more than " + std::to_string(limits_.max_rows) +
                                          " rows: the statement was stopped.",
                                      nullptr);
    }
    if (bytes_ > limits_.max_bytes) {
        throw kolv_core::RuntimeError("The SQL result holds more than " + std::to_string(limits_.max_bytes) +
                                          " bytes: the statement was stopped.",
                                      nullptr);
    }
}

std::size_t held_bytes(const kolv_core::Value& value) {
    std::size_t bytes = sizeof(kolv_core::Value);
    if (value.is_str()) {
        // Capacity, not length, counts the memory the text really holds.
        bytes += value.as_str().capacity();
    } else if (const auto blob = value.as<Blob>()) {
        bytes += sizeof(Blob) + blob->bytes.capacity();
    }
    return bytes;
}

}  // namespace kolv_datastore::sql_data_store
