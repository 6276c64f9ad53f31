#include "kelvra/robustness.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

#include "kelvra/stable_order.hpp"

namespace kelvra::robustness {

QuantileColumns prepare_quantile_columns(const double *x, std::size_t n_rows, std::size_t n_cols,
                                         const std::size_t *cols, std::size_t k) {
    if (n_rows >= (std::size_t{1} << 32)) throw std::invalid_argument("too many rows for the quantile move.");
    QuantileColumns prepared;
    prepared.n_rows = n_rows;
    prepared.cols.assign(cols, cols + k);
    for (std::size_t c = 0; c < k; ++c) {
        if (cols[c] >= n_cols) throw std::invalid_argument("cols must lie in 0..n_cols-1.");
        for (std::size_t e = 0; e < c; ++e) {
            if (cols[e] == cols[c]) throw std::invalid_argument("cols must not repeat a column.");
        }
    }
    prepared.reference.resize(k * n_rows);
    prepared.block.resize(n_rows * k);
    prepared.has_ties.assign(k, 0);
    std::vector<std::uint64_t> keys(n_rows);
    std::vector<std::int64_t> order(n_rows);
    for (std::size_t c = 0; c < k; ++c) {
        for (std::size_t i = 0; i < n_rows; ++i) keys[i] = stable_order::sort_key(x[i * n_cols + cols[c]]);
        stable_order::argsort_keys(keys.data(), n_rows, order.data());
        double *reference = prepared.reference.data() + c * n_rows;
        std::uint32_t start = 0;
        for (std::size_t m = 0; m < n_rows; ++m) {
            const auto i = static_cast<std::size_t>(order[m]);
            if (m > 0 && keys[i] != keys[static_cast<std::size_t>(order[m - 1])]) {
                start = static_cast<std::uint32_t>(m);
            } else if (m > 0) {
                prepared.has_ties[c] = 1;
            }
            reference[m] = x[i * n_cols + cols[c]];
            prepared.block[i * k + c] = start;
        }
    }
    return prepared;
}

void apply_quantile_columns(const QuantileColumns &prepared, double *x, std::size_t n_rows, std::size_t n_cols,
                            const std::int64_t *shuffled, const double *uniform, double scale) {
    const std::size_t n = n_rows, k = prepared.cols.size();
    if (n != prepared.n_rows) throw std::invalid_argument("x must have the rows the columns were prepared from.");
    for (const std::size_t col : prepared.cols) {
        if (col >= n_cols) throw std::invalid_argument("x lacks a prepared column.");
    }
    std::vector<std::uint8_t> seen(n, 0);
    for (std::size_t j = 0; j < n; ++j) {
        const std::int64_t row = shuffled[j];
        if (row < 0 || static_cast<std::uint64_t>(row) >= n || seen[static_cast<std::size_t>(row)]) {
            throw std::invalid_argument("shuffled must be a permutation of the rows.");
        }
        seen[static_cast<std::size_t>(row)] = 1;
    }
    if (n == 0 || k == 0) return;
    // Next free rank of each block of equal values, for the columns that have such blocks.
    std::vector<std::vector<std::uint32_t>> next(k);
    for (std::size_t c = 0; c < k; ++c) {
        if (!prepared.has_ties[c]) continue;
        next[c].resize(n);
        std::iota(next[c].begin(), next[c].end(), std::uint32_t{0});
    }
    const auto count = static_cast<double>(n);
    const double top = static_cast<double>(n - 1) / count;  // the largest rank fraction
    for (std::size_t j = 0; j < n; ++j) {
        const auto row = static_cast<std::size_t>(shuffled[j]);
        const std::uint32_t *block = prepared.block.data() + row * k;
        double *values = x + row * n_cols;
        for (std::size_t c = 0; c < k; ++c) {
            const std::uint32_t rank = prepared.has_ties[c] ? next[c][block[c]]++ : block[c];
            // numpy's expression operation by operation, in its order:
            // clip(rank / n + scale * u, 0, top), then round(. * n) half to even.
            double moved = static_cast<double>(rank) / count + scale * uniform[c * n + j];
            moved = moved < 0.0 ? 0.0 : moved;
            moved = moved > top ? top : moved;
            const double target = std::nearbyint(moved * count);
            // A NaN draw is the caller's fault; keep the rank inside the column anyway.
            const std::size_t r = target >= 0.0 && target < count ? static_cast<std::size_t>(target) : 0;
            values[prepared.cols[c]] = prepared.reference[c * n + r];
        }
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
