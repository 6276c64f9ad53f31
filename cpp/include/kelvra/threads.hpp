// The package's one thread setting, read by every native pool.
//
// Python sets it from KELVRA_NUM_THREADS or kelvra.threads.set_num_threads;
// until then (an engine called on its own) it is the CPUs this process may run
// on, capped by OMP_NUM_THREADS when that is set.
#pragma once

#include <atomic>
#include <cstddef>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <type_traits>
#include <vector>

namespace kelvra::threads {

// The most threads any setting may ask for: the package's own and an engine
// call's n_threads alike.
constexpr unsigned kMostThreads = 1024;

// Threads a native pool may start: always at least 1.
unsigned limit();

// 0 restores the default (every available CPU, capped by OMP_NUM_THREADS).
void set_limit(unsigned n_threads);

// CPUs this process may run on (its affinity, not the machine's size).
unsigned available_cpus();

// Threads for `tasks` independent tasks: the number asked for (0: the
// package limit), never more than there are tasks, at least 1.
unsigned resolve(unsigned requested, std::size_t tasks);

// Runs body(task) -- or body(task, worker), where `worker` is below the pool's
// size and lets a task reuse its worker's buffers -- for task in [0, n_tasks),
// on resolve(requested, n_tasks) threads, the caller's among them. Tasks are
// handed out one at a time so that uneven tasks balance. The first exception a
// task throws stops the hand-out and is re-thrown once every worker has ended.
// A thread the system cannot start (an address-space limit, a cap on a user's
// threads) leaves its share to the threads that did start, the caller's at
// least, so the work ends with the same answer on fewer threads.
template <class Body>
void parallel_for(std::size_t n_tasks, unsigned requested, Body &&body) {
    auto run = [&](std::size_t task, unsigned worker) {
        if constexpr (std::is_invocable_v<Body &, std::size_t, unsigned>) {
            body(task, worker);
        } else {
            (void)worker;
            body(task);
        }
    };
    const unsigned t = resolve(requested, n_tasks);
    if (t <= 1) {
        for (std::size_t task = 0; task < n_tasks; ++task) run(task, 0u);
        return;
    }
    std::atomic<std::size_t> next{0};
    std::exception_ptr error;
    std::mutex error_lock;
    auto work = [&](unsigned worker) {
        try {
            for (std::size_t task; (task = next.fetch_add(1)) < n_tasks;) run(task, worker);
        } catch (...) {
            std::lock_guard<std::mutex> guard(error_lock);
            if (!error) error = std::current_exception();
            next.store(n_tasks);
        }
    };
    std::vector<std::thread> pool;
    pool.reserve(t - 1);
    for (unsigned k = 1; k < t; ++k) {
        try {
            pool.emplace_back(work, k);
        } catch (const std::system_error &) {
            break;
        }
    }
    work(0u);
    for (auto &thread : pool) thread.join();
    if (error) std::rethrow_exception(error);
}

}  // namespace kelvra::threads
