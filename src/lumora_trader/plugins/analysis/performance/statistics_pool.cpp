#include "statistics_pool.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <thread>
#include <vector>

namespace lt_performance {

std::size_t worker_count() {
    // One hardware thread is left to the host's other threads (a bot's polling, a bridge's
    // events), so they are not queued behind the decoding for a processor.
    const std::size_t hardware = std::thread::hardware_concurrency();
    return hardware > 2 ? hardware - 1 : std::max<std::size_t>(1, hardware);
}

void run_parallel(std::size_t count, const std::function<void(std::size_t)>& task) {
    if (count == 0) return;
    std::vector<std::exception_ptr> errors(count);
    std::atomic<std::size_t> next{0};
    auto work = [&]() {
        for (std::size_t i = next++; i < count; i = next++) {
            try {
                task(i);
            } catch (...) {
                errors[i] = std::current_exception();
            }
        }
    };
    const std::size_t threads = std::min(worker_count(), count);
    std::vector<std::thread> pool;
    pool.reserve(threads - 1);
    try {
        for (std::size_t t = 1; t < threads; ++t) pool.emplace_back(work);
    } catch (...) {
        // No more threads to be had: the ones started and this one do the work.
    }
    work();
    for (auto& t : pool) t.join();
    for (auto& e : errors)
        if (e) std::rethrow_exception(e);
}

RowRanges row_ranges(std::size_t rows) {
    constexpr std::size_t kMinRows = 16384;
    RowRanges r;
    r.rows = rows;
    r.pieces = std::clamp<std::size_t>(rows / kMinRows, 1, worker_count() * 4);
    return r;
}

}  // namespace lt_performance
