#include "kelvra/resilience.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>

#include "kelvra/stable_order.hpp"

namespace kelvra::resilience {
namespace {

// int(m * alpha) as Python computes it (double product, truncated), kept within [0, m].
std::size_t worst_count(std::size_t m, double alpha) {
    const double product = static_cast<double>(m) * alpha;
    if (!(product > 0.0)) return 0;  // also NaN
    if (product >= static_cast<double>(m)) return m;
    return static_cast<std::size_t>(product);
}

}  // namespace

void stratified_worst(const double *worstness, const std::int64_t *group, std::size_t n, std::size_t n_groups,
                      const double *alphas, std::size_t n_alphas, std::vector<std::int64_t> &positions,
                      std::vector<std::int64_t> &offsets) {
    for (std::size_t i = 0; i < n; ++i) {
        if (group[i] >= 0 && static_cast<std::uint64_t>(group[i]) >= n_groups) {
            throw std::invalid_argument("group ids must lie in 0..n_groups-1 (negative for no group); found " +
                                        std::to_string(group[i]) + ".");
        }
    }
    // One stable sort of all rows, then a stable split by group: each group's
    // rows come out in ascending worstness with ties in ascending position,
    // which is what sorting the group on its own would give.
    std::vector<std::int64_t> order(n);
    stable_order::argsort(worstness, n, order.data());
    std::vector<std::size_t> start(n_groups + 1, 0);
    for (std::size_t i = 0; i < n; ++i) {
        if (group[i] >= 0) ++start[static_cast<std::size_t>(group[i]) + 1];
    }
    for (std::size_t g = 0; g < n_groups; ++g) start[g + 1] += start[g];
    std::vector<std::int64_t> ranked(start[n_groups]);
    std::vector<std::size_t> fill(start.begin(), start.end() - 1);
    for (const std::int64_t i : order) {
        const std::int64_t g = group[i];
        if (g >= 0) ranked[fill[static_cast<std::size_t>(g)]++] = i;
    }

    positions.clear();
    offsets.assign(1, 0);
    for (std::size_t a = 0; a < n_alphas; ++a) {
        for (std::size_t g = 0; g < n_groups; ++g) {
            const std::size_t m = start[g + 1] - start[g];
            const std::size_t k = worst_count(m, alphas[a]);
            // Worst first: read the group's ascending run from its end.
            for (std::size_t j = 0; j < k; ++j) positions.push_back(ranked[start[g + 1] - 1 - j]);
        }
        offsets.push_back(static_cast<std::int64_t>(positions.size()));
    }
}

void subset_pair_scores(subset_scoring::Metric metric, const double *y, const double *pred, const double *weight,
                        std::size_t n, const std::int64_t *positions, const std::int64_t *offsets,
                        std::size_t n_sets, const std::uint8_t *want_remaining, double *worst, double *remaining) {
    const std::int64_t total = n_sets > 0 ? offsets[n_sets] : 0;
    if (n_sets > 0 && offsets[0] != 0) throw std::invalid_argument("offsets must start at 0.");
    for (std::size_t s = 0; s < n_sets; ++s) {
        if (offsets[s + 1] < offsets[s]) throw std::invalid_argument("offsets must not decrease.");
    }
    for (std::int64_t j = 0; j < total; ++j) {
        if (positions[j] < 0 || static_cast<std::uint64_t>(positions[j]) >= n) {
            throw std::invalid_argument("positions must lie in 0..n-1; found " + std::to_string(positions[j]) + ".");
        }
    }
    subset_scoring::Scorer scorer(metric, y, pred, weight, n);
    std::vector<std::uint8_t> flags(n);
    for (std::size_t s = 0; s < n_sets; ++s) {
        const std::int64_t *rows = positions + offsets[s];
        const auto k = static_cast<std::size_t>(offsets[s + 1] - offsets[s]);
        worst[s] = scorer.score_rows(rows, k);
        if (!want_remaining[s]) {
            remaining[s] = std::numeric_limits<double>::quiet_NaN();
            continue;
        }
        // The complement as numpy's delete takes it: every row not listed, in
        // row order (a position listed twice is removed once).
        std::fill(flags.begin(), flags.end(), std::uint8_t{0});
        for (std::size_t j = 0; j < k; ++j) flags[static_cast<std::size_t>(rows[j])] = 1;
        remaining[s] = scorer.score_unflagged(flags.data());
    }
}

}  // namespace kelvra::resilience
