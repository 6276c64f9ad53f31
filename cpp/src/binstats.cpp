#include "kelvra/binstats.hpp"

#include <algorithm>
#include <cmath>
#include <thread>
#include <vector>

#include "kelvra/threads.hpp"

namespace kelvra::binstats {
namespace {

inline std::size_t bins_of(const std::int64_t *offsets, std::size_t j) {
    const std::int64_t edges = offsets[j + 1] - offsets[j];
    return edges > 1 ? static_cast<std::size_t>(edges - 1) : 0;
}

// One feature over all rows, in row order.
void one_feature(const double *x, std::size_t n, std::size_t p, std::size_t j, const double *edges, std::size_t k,
                 const double *y, const double *w, std::int64_t *count, double *weight, double *weighted_y) {
    for (std::size_t i = 0; i < n; ++i) {
        const double v = x[i * p + j];
        std::size_t slot;
        if (std::isnan(v)) {
            slot = k;
        } else {
            if (k == 0 || v < edges[0] || v > edges[k]) continue;
            // Number of inner edges e_1..e_{k-1} that are <= v.
            slot = static_cast<std::size_t>(std::upper_bound(edges + 1, edges + k, v) - (edges + 1));
        }
        const double wi = w ? w[i] : 1.0;
        count[slot] += 1;
        weight[slot] += wi;
        weighted_y[slot] += wi * y[i];
    }
}

}  // namespace

std::size_t out_size(const std::int64_t *offsets, std::size_t p) {
    std::size_t total = 0;
    for (std::size_t j = 0; j < p; ++j) total += bins_of(offsets, j) + 1;
    return total;
}

void out_layout(const std::int64_t *offsets, std::size_t p, std::int64_t *out_offsets) {
    out_offsets[0] = 0;
    for (std::size_t j = 0; j < p; ++j)
        out_offsets[j + 1] = out_offsets[j] + static_cast<std::int64_t>(bins_of(offsets, j) + 1);
}

void bin_sums(const double *x, std::size_t n, std::size_t p, const double *values, const std::int64_t *offsets,
              const double *y, const double *w, const std::int64_t *out_offsets, std::int64_t *count,
              double *weight, double *weighted_y, unsigned n_threads) {
    const std::size_t total = static_cast<std::size_t>(out_offsets[p]);
    std::fill(count, count + total, 0);
    std::fill(weight, weight + total, 0.0);
    std::fill(weighted_y, weighted_y + total, 0.0);
    auto run = [&](std::size_t j) {
        const std::size_t at = static_cast<std::size_t>(out_offsets[j]);
        one_feature(x, n, p, j, values + offsets[j], bins_of(offsets, j), y, w, count + at, weight + at,
                    weighted_y + at);
    };
    // Small inputs are not worth a thread start.
    const unsigned workers = (n * p < 50000) ? 1u : ::kelvra::threads::resolve(n_threads, p);
    if (workers <= 1) {
        for (std::size_t j = 0; j < p; ++j) run(j);
        return;
    }
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < workers; ++t) {
        pool.emplace_back([&, t] {
            for (std::size_t j = t; j < p; j += workers) run(j);
        });
    }
    for (auto &thread : pool) thread.join();
}

}  // namespace kelvra::binstats
