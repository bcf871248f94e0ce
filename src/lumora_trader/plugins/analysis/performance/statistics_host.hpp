// Host conversions of the statistics: row times to and from the host's date-times, cells the
// native decoders leave to the host, and the error policy of per-cell host calls.
#pragma once
#include <pybind11/pybind11.h>

#include <chrono>
#include <cstdint>

#include "statistics_columns.hpp"
#include "statistics_literal.hpp"
#include "statistics_pool.hpp"

namespace lt_performance {
namespace py = pybind11;

// A row time the host handed back (from try_parsing_datetime), in microseconds.
std::int64_t micros_of_host(py::handle value);
// The host date-time of a row time.
py::object host_datetime_of(std::int64_t micros);

// A host number as a float (the host's conversion and error).
double number_of_host(py::handle v);

// The host object of a cell: the native tree when it reads the text, otherwise the host's parser
// (which raises the host's error for anything that is not a literal).
py::object decode_with_host(literal::Tree& tree, const ResultColumns::Cell& c);

// The calendar date of each `close_datetime` text of a trade table, as the host's
// strptime(text, "%Y-%m-%d %H:%M:%S").date() gives it: the stamps the pairing writes are read
// natively, any other text by the host (its result or its error).
py::list close_dates(py::handle table);

// Interrupts, exits and memory exhaustion are no fault of the cell being read: they leave at once,
// whatever a reader would otherwise do with a cell's error.
bool passes_through(const py::error_already_set& e);

// Long loops over host objects let other host threads take their turn, as the interpreter's own
// loop does: step() once per unit of work. The lock is let go only every few milliseconds: a
// waiting thread asks for it once it has waited the host's switch interval without any switch,
// and letting go more often than that would count as switches and starve it.
class HostTurns {
public:
    void step() {
        if (++count_ % 16 != 0) return;
        const auto now = std::chrono::steady_clock::now();
        if (now - last_ < std::chrono::milliseconds(6)) return;
        {
            py::gil_scoped_release turn;
        }
        last_ = std::chrono::steady_clock::now();
    }

private:
    std::size_t count_ = 0;
    std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

// Runs decode(begin, end) over ranges of n rows on the machine's cores, with the host's lock
// released: `decode` must not touch host objects.
template <class Decode>
void decode_rows_unlocked(std::size_t n, Decode&& decode) {
    const RowRanges ranges = row_ranges(n);
    py::gil_scoped_release unlocked;
    run_parallel(ranges.pieces, [&](std::size_t i) { decode(ranges.begin(i), ranges.end(i)); });
}

}  // namespace lt_performance
