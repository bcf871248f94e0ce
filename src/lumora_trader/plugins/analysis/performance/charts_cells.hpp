// Per-row readers shared by the charts: row times, row values, cell entries, signal texts.
#pragma once
#include <pybind11/pybind11.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "statistics_reader.hpp"

namespace lt_performance {
namespace py = pybind11;

// The cells of a table column, as pandas gives them (texts, or NaN for empty cells).
std::vector<py::object> column_cells(py::handle table, const char* column);

// The UTF-8 texts of the cells that are exactly host texts (a NaN, a number or a text holding a
// lone surrogate has none), for native decoding with the interpreter let go. The views stay valid
// while `cells` holds the objects.
std::vector<std::optional<std::string_view>> cell_texts(const std::vector<py::object>& cells);

// try_parsing_datetime(text) with the native fast path first; the module-level function (read at
// call time) answers everything else, including refusing a value that is not a text.
py::object parse_row_datetime(py::handle text);

// The greatest of a decoded cell's texts in text order, as the host's max() gives it.
py::object greatest_text(py::handle decoded);

// The latest of a decoded cell's date-times, each entry parsed on its own.
py::object latest_datetime(py::handle decoded);

// sum() of a decoded cell, as the host sums.
py::object sum_entries(py::handle decoded);

// decoded[gw][sec], with the host's errors for short lists and non-subscriptable values.
py::object entry_at(py::handle decoded, Py_ssize_t gw, Py_ssize_t sec);
py::object item_at(py::handle decoded, Py_ssize_t i);

// mapping[key], raising the host's errors (`item in container` is lt::contains).
py::object get_item(py::handle mapping, py::handle key);

// The action records of one gateway's action text: its non-empty "|"-separated parts, every one
// decoded before any is used. A text that is not exactly a host text is split by its own split.
std::vector<py::object> action_records(py::handle action_text);

// The result path as the native reader opens it, when that reading can equal pandas' read_csv
// with its defaults: a plain local path (pandas expands "~", fetches URLs and unpacks by
// extension; a NUL is its error). Otherwise nothing.
std::optional<std::string> native_path(py::handle result_path);

// The named columns of the result file as a table of its cell texts (missing cells NaN), read
// natively when certain; otherwise pandas' whole table.
py::object read_result_table(py::handle result_path, const std::vector<std::string>& columns);

// The signal text of one action cell (`get_signal_from_action` without the argument check).
py::str signal_from_action(py::handle actions);

}  // namespace lt_performance
