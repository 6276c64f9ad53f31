#include "kelvra/robustness.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "kelvra/stable_order.hpp"

namespace kelvra::robustness {

void quantile_perturb_column(double *x, std::size_t n_rows, std::size_t n_cols, std::size_t col,
                             const std::int64_t *shuffled, const double *uniform, double scale) {
    const std::size_t n = n_rows;
    if (n == 0) return;
    for (std::size_t j = 0; j < n; ++j) {
        if (shuffled[j] < 0 || static_cast<std::uint64_t>(shuffled[j]) >= n) {
            throw std::invalid_argument("shuffled rows must lie in 0..n_rows-1; found " +
                                        std::to_string(shuffled[j]) + ".");
        }
    }
    std::vector<double> column(n);
    for (std::size_t j = 0; j < n; ++j) column[j] = x[static_cast<std::size_t>(shuffled[j]) * n_cols + col];
    std::vector<std::int64_t> order(n);
    stable_order::argsort(column.data(), n, order.data());

    // reference: the column's values ascending; fraction: each shuffled
    // position's rank divided by n, as numpy's true division p / n gives it.
    std::vector<double> reference(n), fraction(n);
    const auto count = static_cast<double>(n);
    for (std::size_t m = 0; m < n; ++m) {
        const auto j = static_cast<std::size_t>(order[m]);
        reference[m] = column[j];
        fraction[j] = static_cast<double>(m) / count;
    }
    const double top = static_cast<double>(n - 1) / count;  // the largest fraction
    for (std::size_t j = 0; j < n; ++j) {
        // The operations of numpy's expression, one by one and in its order:
        // clip(q + scale * u, 0, top), then round(. * n) half to even.
        double moved = fraction[j] + scale * uniform[j];
        moved = moved < 0.0 ? 0.0 : moved;
        moved = moved > top ? top : moved;
        const double rank = std::nearbyint(moved * count);
        // NaN draws are the caller's fault; keep the rank inside the column anyway.
        const std::size_t r = rank >= 0.0 && rank < count ? static_cast<std::size_t>(rank) : 0;
        x[static_cast<std::size_t>(shuffled[j]) * n_cols + col] = reference[r];
    }
}

void assign_categories(double *x, std::size_t n_rows, std::size_t n_cols, std::size_t col,
                       const std::int64_t *chosen, const std::int64_t *draws, const double *categories,
                       std::size_t n_categories) {
    for (std::size_t i = 0; i < n_rows; ++i) {
        if (chosen[i] != 0 && (draws[i] < 0 || static_cast<std::uint64_t>(draws[i]) >= n_categories)) {
            throw std::invalid_argument("draws must lie in 0..n_categories-1; found " + std::to_string(draws[i]) +
                                        ".");
        }
    }
    for (std::size_t i = 0; i < n_rows; ++i) {
        if (chosen[i] != 0) x[i * n_cols + col] = categories[static_cast<std::size_t>(draws[i])];
    }
}

void worst_fraction_scores(subset_scoring::Metric metric, const double *y, const double *pred,
                           const std::int64_t *order, std::size_t n_repeats, std::size_t n, const std::int64_t *ks,
                           std::size_t n_ks, const double *weight, double *out) {
    std::vector<std::uint8_t> seen(n);
    for (std::size_t r = 0; r < n_repeats; ++r) {
        const std::int64_t *row = order + r * n;
        std::fill(seen.begin(), seen.end(), std::uint8_t{0});
        for (std::size_t j = 0; j < n; ++j) {
            const std::int64_t i = row[j];
            if (i < 0 || static_cast<std::uint64_t>(i) >= n || seen[static_cast<std::size_t>(i)]) {
                throw std::invalid_argument("each row of order must be a permutation of 0..n-1.");
            }
            seen[static_cast<std::size_t>(i)] = 1;
        }
    }
    for (std::size_t r = 0; r < n_repeats; ++r) {
        subset_scoring::Scorer scorer(metric, y, pred + r * n, weight, n);
        scorer.score_top(order + r * n, ks, n_ks, out + r * n_ks);
    }
}

}  // namespace kelvra::robustness
