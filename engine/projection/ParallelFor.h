// Runs fn(k) for k = 0..count-1 on up to `threads` threads (0: every processor), handing out
// indices one at a time so uneven work items balance. Returns when all items are done.
#pragma once

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>
#include <vector>

#include "frame/EngineClock.h"

template <typename Fn>
void ParallelFor(int count, int threads, Fn&& fn) {
    if (threads <= 0)
        threads = ProcessorCount();
    threads = std::max(1, std::min(threads, count));
    std::atomic<int> next{0};
    auto work = [&] {
        for (int k = next.fetch_add(1); k < count; k = next.fetch_add(1))
            fn(k);
    };
    std::vector<std::thread> pool;
    pool.reserve(threads - 1);
    try {
        for (int t = 1; t < threads; ++t)
            pool.emplace_back(work);
    } catch (...) {
        // Fewer threads than asked: the ones running, and this one, take the rest.
    }
    work();
    for (auto& t : pool)
        t.join();
}
