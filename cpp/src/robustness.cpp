#include "kelvra/robustness.hpp"

#include <algorithm>
#include <cstring>
#include <cmath>
#include <numeric>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kelvra/stable_order.hpp"
#include "kelvra/threads.hpp"

namespace kelvra::robustness {
namespace {

inline void prefetch(const void *address) {
#if defined(__GNUC__) || defined(__clang__)
    __builtin_prefetch(address);
#else
    (void)address;
#endif
}

}  // namespace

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
    // Columns are independent: sort them on several threads (this runs once per
    // set of rows, before the repeats that reuse it).
    auto sort_columns = [&](std::size_t first, std::size_t step) {
        std::vector<std::uint64_t> keys(n_rows);
        std::vector<std::int64_t> order(n_rows);
        for (std::size_t c = first; c < k; c += step) {
            for (std::size_t i = 0; i < n_rows; ++i) keys[i] = stable_order::sort_key(x[i * n_cols + cols[c]]);
            stable_order::sort_keys(keys.data(), n_rows, order.data());
            double *reference = prepared.reference.data() + c * n_rows;
            std::uint32_t start = 0;
            bool ties = false;
            for (std::size_t m = 0; m < n_rows; ++m) {
                if (m > 0 && keys[m] != keys[m - 1]) {
                    start = static_cast<std::uint32_t>(m);
                } else if (m > 0) {
                    ties = true;
                }
                reference[m] = stable_order::key_value(keys[m]);
                prepared.block[static_cast<std::size_t>(order[m]) * k + c] = start;
            }
            prepared.has_ties[c] = ties;
        }
    };
    const std::size_t n_threads =
        n_rows < 100000 ? 1 : std::min<std::size_t>(k, ::kelvra::threads::limit());
    ::kelvra::threads::parallel_for(n_threads, static_cast<unsigned>(n_threads),
                                    [&](std::size_t t) { sort_columns(t, n_threads); });
    return prepared;
}

void apply_quantile_columns(const QuantileColumns &prepared, double *x, std::size_t n_rows, std::size_t n_cols,
                            const std::int64_t *shuffled, const double *uniform, double scale, unsigned n_threads) {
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
    const auto count = static_cast<double>(n);
    const double top = static_cast<double>(n - 1) / count;  // the largest rank fraction
    // Columns are independent (each keeps its own order of visits, so its ties
    // take the same ranks): groups of neighbouring columns run on threads.
    // Every access is a cache miss, so several threads keep more misses in
    // flight than one can.
    const unsigned workers = n < 100000 ? 1u : ::kelvra::threads::resolve(n_threads, k);
    const std::size_t groups = workers;
    ::kelvra::threads::parallel_for(groups, workers, [&](std::size_t g) {
        const std::size_t c0 = k * g / groups, c1 = k * (g + 1) / groups, kg = c1 - c0;
        // Next free rank of each block of equal values, for the columns that have such blocks.
        std::vector<std::vector<std::uint32_t>> next(kg);
        for (std::size_t c = c0; c < c1; ++c) {
            if (!prepared.has_ties[c]) continue;
            next[c - c0].resize(n);
            std::iota(next[c - c0].begin(), next[c - c0].end(), std::uint32_t{0});
        }
        // The shuffle visits the rows, and so the sorted values, in random order:
        // each access misses the cache. Chunks of positions go in three stages
        // (fetch the rows' ranks, compute the target ranks, copy the values) with
        // prefetches in between, so that the misses of a chunk overlap.
        constexpr std::size_t kChunk = 32;
        std::vector<std::uint32_t> targets(kChunk * kg);
        for (std::size_t j0 = 0; j0 < n; j0 += kChunk) {
            const std::size_t j1 = std::min(n, j0 + kChunk);
            for (std::size_t j = j0; j < j1; ++j) {
                prefetch(prepared.block.data() + static_cast<std::size_t>(shuffled[j]) * k + c0);
            }
            for (std::size_t j = j0; j < j1; ++j) {
                const auto row = static_cast<std::size_t>(shuffled[j]);
                const std::uint32_t *block = prepared.block.data() + row * k;
                prefetch(x + row * n_cols + prepared.cols[c0]);
                for (std::size_t c = c0; c < c1; ++c) {
                    // Rows of a block of equal values take its ranks in the order the shuffle visits them.
                    const std::uint32_t rank = prepared.has_ties[c] ? next[c - c0][block[c]]++ : block[c];
                    // numpy's expression operation by operation, in its order:
                    // clip(rank / n + scale * u, 0, top), then round(. * n) half to even.
                    double moved = static_cast<double>(rank) / count + scale * uniform[c * n + j];
                    moved = moved < 0.0 ? 0.0 : moved;
                    moved = moved > top ? top : moved;
                    // Half to even in the default rounding mode: adding and removing
                    // 2^52 leaves no fraction bits (the value is below 2^32, so exact).
                    const double target = (moved * count + 0x1p52) - 0x1p52;
                    // A NaN draw is the caller's fault; keep the rank inside the column anyway.
                    const std::uint32_t r = target >= 0.0 && target < count ? static_cast<std::uint32_t>(target) : 0;
                    targets[(j - j0) * kg + (c - c0)] = r;
                    prefetch(prepared.reference.data() + c * n + r);
                }
            }
            for (std::size_t j = j0; j < j1; ++j) {
                double *values = x + static_cast<std::size_t>(shuffled[j]) * n_cols;
                const std::uint32_t *target = targets.data() + (j - j0) * kg;
                for (std::size_t c = c0; c < c1; ++c) {
                    values[prepared.cols[c]] = prepared.reference[c * n + target[c - c0]];
                }
            }
        }
    });
}

void add_to_columns(double *x, std::size_t n_rows, std::size_t n_cols, const std::size_t *cols, std::size_t k,
                    const double *noise, const double *scale, const double *source) {
    for (std::size_t c = 0; c < k; ++c) {
        if (cols[c] >= n_cols) throw std::invalid_argument("cols must lie in 0..n_cols-1.");
    }
    // Runs of columns that follow one another (a table's number columns, as a rule): each run's noise is
    // added by one loop over its cells in a row, which the compiler turns into vector instructions, where a
    // column named by its place costs a read of its place and a gather per cell. A column listed twice takes
    // the noise listed last, added to its own cell (every sum is read before any is written): the loop below.
    std::vector<std::size_t> seen(cols, cols + k);
    std::sort(seen.begin(), seen.end());
    if (std::adjacent_find(seen.begin(), seen.end()) == seen.end()) {
        std::vector<std::pair<std::size_t, std::size_t>> runs;  // (first entry of cols, length)
        for (std::size_t c = 0; c < k;) {
            std::size_t end = c + 1;
            while (end < k && cols[end] == cols[end - 1] + 1) ++end;
            runs.emplace_back(c, end - c);
            c = end;
        }
        for (std::size_t i = 0; i < n_rows; ++i) {
            double *row = x + i * n_cols;
            if (source != nullptr && n_cols) std::memcpy(row, source + i * n_cols, n_cols * sizeof(double));
            const double *drawn = noise + i * k;
            for (const auto &[first, length] : runs) {
                double *cells = row + cols[first];
                const double *added = drawn + first;
                if (scale == nullptr) {
                    for (std::size_t c = 0; c < length; ++c) cells[c] = cells[c] + added[c];
                } else {
                    const double *scales = scale + first;
                    // The product is rounded on its own (no fused multiply-add: the build turns contraction off).
                    for (std::size_t c = 0; c < length; ++c) {
                        const double product = added[c] * scales[c];
                        cells[c] = cells[c] + product;
                    }
                }
            }
        }
        return;
    }
    std::vector<double> sums(k);
    for (std::size_t i = 0; i < n_rows; ++i) {
        double *row = x + i * n_cols;
        if (source != nullptr && n_cols) std::memcpy(row, source + i * n_cols, n_cols * sizeof(double));
        const double *drawn = noise + i * k;
        if (scale == nullptr) {
            for (std::size_t c = 0; c < k; ++c) sums[c] = row[cols[c]] + drawn[c];
        } else {
            // The product is rounded on its own (no fused multiply-add: the build turns contraction off).
            for (std::size_t c = 0; c < k; ++c) {
                const double added = drawn[c] * scale[c];
                sums[c] = row[cols[c]] + added;
            }
        }
        for (std::size_t c = 0; c < k; ++c) row[cols[c]] = sums[c];
    }
}

void add_to_columns_by_column(double *x, std::size_t n_rows, std::size_t n_cols, const std::size_t *cols,
                              std::size_t k, const double *noise, const double *scale, const double *source) {
    for (std::size_t c = 0; c < k; ++c) {
        if (cols[c] >= n_cols) throw std::invalid_argument("cols must lie in 0..n_cols-1.");
    }
    // The entry of cols whose noise each column takes: the last one naming it (every sum reads the cell as it
    // was, so the last listing is the one left, as in the row-major pass); -1 for a column left as it is.
    std::vector<std::ptrdiff_t> entry(n_cols, -1);
    for (std::size_t c = 0; c < k; ++c) entry[cols[c]] = static_cast<std::ptrdiff_t>(c);
    // Column by column: the source's column, the noise's and x's each read or written one value after
    // another, in one loop the compiler turns into vector instructions.
    for (std::size_t j = 0; j < n_cols; ++j) {
        const double *from = (source != nullptr ? source : x) + j * n_rows;
        double *to = x + j * n_rows;
        if (entry[j] < 0) {
            if (source != nullptr && n_rows) std::memcpy(to, from, n_rows * sizeof(double));
            continue;
        }
        const auto e = static_cast<std::size_t>(entry[j]);
        const double *added = noise + e * n_rows;
        if (scale == nullptr) {
            for (std::size_t i = 0; i < n_rows; ++i) to[i] = from[i] + added[i];
        } else {
            const double by = scale[e];
            // The product is rounded on its own (no fused multiply-add: the build turns contraction off).
            for (std::size_t i = 0; i < n_rows; ++i) {
                const double product = added[i] * by;
                to[i] = from[i] + product;
            }
        }
    }
}

void gather_columns(const double *x, std::size_t n_cols, const std::int64_t *rows, std::size_t n,
                    const std::size_t *cols, std::size_t k, double *out) {
    // Rows per block: the block's rows are read from memory once, each column's cells of them written in turn.
    constexpr std::size_t kBlock = 256;
    for (std::size_t start = 0; start < n; start += kBlock) {
        const std::size_t stop = std::min(n, start + kBlock);
        for (std::size_t c = 0; c < k; ++c) {
            const double *column = x + cols[c];
            double *to = out + c * n;
            for (std::size_t i = start; i < stop; ++i) to[i] = column[static_cast<std::size_t>(rows[i]) * n_cols];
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

void assign_category_columns(double *x, std::size_t n_rows, std::size_t n_cols, const std::size_t *cols,
                             std::size_t k, const std::int64_t *chosen, const std::int64_t *draws,
                             const double *const *categories, const std::size_t *n_categories, bool by_column) {
    for (std::size_t c = 0; c < k; ++c) {
        if (cols[c] >= n_cols) throw std::invalid_argument("cols must lie in 0..n_cols-1.");
        const std::int64_t *pick = chosen + c * n_rows, *draw = draws + c * n_rows;
        const auto size = static_cast<std::uint64_t>(n_categories[c]);
        bool bad = false;  // branch-free scan; the offending draw is looked up only on failure
        for (std::size_t i = 0; i < n_rows; ++i) bad |= (pick[i] != 0) & (static_cast<std::uint64_t>(draw[i]) >= size);
        if (!bad) continue;
        for (std::size_t i = 0; i < n_rows; ++i) {
            if (pick[i] != 0 && static_cast<std::uint64_t>(draw[i]) >= size) {
                throw std::invalid_argument("draws must lie in 0..n_categories-1; found " +
                                            std::to_string(draw[i]) + ".");
            }
        }
    }
    // Blocks of rows small enough to stay in cache: each column's flags and
    // draws are read as one sequential run per block, and the block's rows of
    // x are fetched from memory once for all columns. The redraw is written
    // without a branch (an unchosen cell writes back its own value), since
    // which cells are chosen is random.
    constexpr std::size_t kBlock = 1024;
    for (std::size_t i0 = 0; i0 < n_rows; i0 += kBlock) {
        const std::size_t i1 = std::min(n_rows, i0 + kBlock);
        for (std::size_t c = 0; c < k; ++c) {
            if (n_categories[c] == 0) continue;  // no row can be chosen (checked above)
            const std::int64_t *pick = chosen + c * n_rows, *draw = draws + c * n_rows;
            const double *table = categories[c];
            // A row's cell of the column n_cols values after the last row's, or the next value (by column).
            double *cell = by_column ? x + cols[c] * n_rows : x + cols[c];
            const std::size_t step = by_column ? 1 : n_cols;
            for (std::size_t i = i0; i < i1; ++i) {
                const bool take = pick[i] != 0;
                const double fresh = table[take ? static_cast<std::size_t>(draw[i]) : 0];
                double &target = cell[i * step];
                target = take ? fresh : target;
            }
        }
    }
}

void residual_orders(const double *y, const double *pred, std::size_t n_repeats, std::size_t n,
                     std::int64_t *order) {
    // The residuals' keys sorted by a radix pass per digit: numpy's stable sort of floats compares them one
    // merge after another, several times the time on a test set's rows.
    std::vector<std::uint64_t> keys(n);
    for (std::size_t r = 0; r < n_repeats; ++r) {
        const double *p = pred + r * n;
        for (std::size_t i = 0; i < n; ++i) keys[i] = stable_order::sort_key(std::fabs(y[i] - p[i]));
        stable_order::sort_keys(keys.data(), n, order + r * n);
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
