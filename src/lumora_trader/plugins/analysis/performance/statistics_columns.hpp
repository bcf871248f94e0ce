// The result-file columns the statistics read, whether the native reader indexed them or pandas
// had to read the file.
#pragma once
#include <pybind11/pybind11.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "statistics_decode.hpp"
#include "statistics_reader.hpp"

namespace lt_performance {
namespace py = pybind11;

enum ColumnId : std::size_t { kDatetime = 0, kPortfolio = 1, kClose = 2, kAction = 3 };

class ResultColumns {
public:
    // One cell: a text to decode, or (pandas-read file, or a missing cell) a host object.
    struct Cell {
        bool is_text = false;
        std::string_view text;
        py::object object;  // set when !is_text
    };

    // Reads the file at `path` (host text, given to pandas when the native reader declines;
    // `fs_path` is its file-system encoding).
    ResultColumns(py::object path, const std::string& fs_path);
    ~ResultColumns();
    ResultColumns(const ResultColumns&) = delete;
    ResultColumns& operator=(const ResultColumns&) = delete;

    std::size_t rows() const { return rows_; }
    // Raises the table's KeyError when the column is missing.
    void require(ColumnId column);
    Cell cell(ColumnId column, std::size_t row) const;
    // The column's cells as plain texts for the native decoders (after require).
    CellColumn texts(ColumnId column) const;

private:
    std::unique_ptr<ResultFile> file_;
    py::object frame_;                         // pandas' table when the native reader declined
    std::vector<py::object> fallback_;         // the columns taken from it (host tuples), once asked for
    std::vector<std::vector<CellText>> fallback_texts_;  // their texts, held by those tuples
    std::size_t rows_ = 0;
};

// The column names, in ColumnId order.
const std::vector<std::string>& result_column_names();

}  // namespace lt_performance
