/*
 * Settles how many threads a job uses: an explicit request comes first, then the configured limit,
 * then a default from the usable CPUs and OMP_NUM_THREADS.
 */
#include "kelvra/threads.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <thread>

#ifdef __linux__
#include <sched.h>
#endif

namespace kelvra::threads {
namespace {

// Zero means no limit is set, so set_limit(0) restores the default.
std::atomic<unsigned> configured{0};

unsigned default_limit() {
    unsigned cpus = available_cpus();
    if (const char *env = std::getenv("OMP_NUM_THREADS")) {
        char *end = nullptr;
        const long cap = std::strtol(env, &end, 10);
        // Text without a leading number is ignored; the variable can lower the CPU count but not
        // raise it.
        if (end != env && cap > 0) cpus = std::min<unsigned>(cpus, static_cast<unsigned>(std::min<long>(cap, 1024)));
    }
    return std::max(1u, cpus);
}

}  // namespace

unsigned available_cpus() {
    unsigned cpus = std::max(1u, std::thread::hardware_concurrency());
#ifdef __linux__
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) cpus = static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
#endif
    return cpus;
}

unsigned limit() {
    const unsigned n = configured.load(std::memory_order_relaxed);
    return n ? n : default_limit();
}

void set_limit(unsigned n_threads) { configured.store(n_threads, std::memory_order_relaxed); }

unsigned resolve(unsigned requested, std::size_t tasks) {
    unsigned t = requested ? requested : limit();
    // Eight threads for three tasks become three; zero tasks still give one.
    if (tasks < t) t = static_cast<unsigned>(std::max<std::size_t>(1, tasks));
    return std::max(1u, t);
}

}  // namespace kelvra::threads
