// Work spread over the machine's cores: tasks 0..count-1 run on threads sized from the hardware
// (the calling thread among them), each task on one thread, and the call returns when all are done.
// Threads live for one call only, so nothing outlives it (nor a fork of the process).
#pragma once
#include <cstddef>
#include <functional>

namespace lt_performance {

// Threads a parallel run may use: the hardware's count less one left to the host (at least one).
std::size_t worker_count();

// Runs task(i) for every i in [0, count). An exception from a task is rethrown here (the one of
// the lowest task index); the remaining tasks still run to their end.
void run_parallel(std::size_t count, const std::function<void(std::size_t)>& task);

// [begin, end) ranges of rows cut into pieces for run_parallel.
struct RowRanges {
    std::size_t rows = 0;
    std::size_t pieces = 1;
    std::size_t begin(std::size_t i) const { return rows * i / pieces; }
    std::size_t end(std::size_t i) const { return rows * (i + 1) / pieces; }
};
// Enough pieces to keep every thread busy, none so small that starting it costs more than it does.
RowRanges row_ranges(std::size_t rows);

}  // namespace lt_performance
