// The package's one thread setting, read by every native pool.
//
// Python sets it from KELVRA_NUM_THREADS or kelvra.threads.set_num_threads;
// until then (an engine called on its own) it is the CPUs this process may run
// on, capped by OMP_NUM_THREADS when that is set.
#pragma once

#include <cstddef>

namespace kelvra::threads {

// Threads a native pool may start: always at least 1.
unsigned limit();

// 0 restores the default (every available CPU, capped by OMP_NUM_THREADS).
void set_limit(unsigned n_threads);

// CPUs this process may run on (its affinity, not the machine's size).
unsigned available_cpus();

// Threads for `tasks` independent tasks: the number asked for (0: the
// package limit), never more than there are tasks, at least 1.
unsigned resolve(unsigned requested, std::size_t tasks);

}  // namespace kelvra::threads
