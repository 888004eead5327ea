#pragma once

#include <tbb/parallel_for.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "framequill_codec/error.hpp"

namespace fqc {

// Works items [0, count) in runs of `run_size` on the task pool, `work(first, size)` giving a
// run's Result, and returns the values in run order. After a failure, runs not yet begun are
// skipped and the earliest failed run's error is returned.
template <class Work>
auto parallel_runs(std::size_t count, std::size_t run_size, Work&& work)
    -> Result<std::vector<typename std::invoke_result_t<Work&, std::size_t, std::size_t>::value_type>> {
    using Value = typename std::invoke_result_t<Work&, std::size_t, std::size_t>::value_type;
    const std::size_t runs = (count + run_size - 1) / run_size;
    std::vector<Value> values(runs);
    std::vector<std::optional<Error>> errors(runs);
    std::atomic<bool> failed{false};
    tbb::parallel_for(std::size_t{0}, runs, [&](std::size_t r) {
        if (failed.load(std::memory_order_relaxed)) return;
        const std::size_t first = r * run_size;
        auto result = work(first, std::min(run_size, count - first));
        if (result) {
            values[r] = std::move(*result);
        } else {
            errors[r] = std::move(result.error());
            failed.store(true, std::memory_order_relaxed);
        }
    });
    for (auto& error : errors)
        if (error) return std::unexpected(std::move(*error));
    return values;
}

}  // namespace fqc
