#include "kelvra/resilience.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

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

std::size_t immutable_groups(const double *column, std::size_t n, std::size_t bins, std::int64_t *group) {
    // Count distinct values only as far as needed: the first `bins` of them
    // decide between grouping by value and grouping by equal-count bins.
    std::vector<std::uint64_t> keys(n);
    for (std::size_t i = 0; i < n; ++i) keys[i] = stable_order::sort_key(column[i]);
    std::unordered_map<std::uint64_t, std::int64_t> codes;
    for (std::size_t i = 0; i < n && codes.size() < bins; ++i) codes.emplace(keys[i], 0);
    if (codes.size() < bins) {
        std::vector<std::uint64_t> distinct;
        for (const auto &entry : codes) distinct.push_back(entry.first);
        std::sort(distinct.begin(), distinct.end());
        for (std::size_t d = 0; d < distinct.size(); ++d) codes[distinct[d]] = static_cast<std::int64_t>(d);
        const std::uint64_t nan_key = stable_order::sort_key(std::numeric_limits<double>::quiet_NaN());
        for (std::size_t i = 0; i < n; ++i) group[i] = keys[i] == nan_key ? -1 : codes[keys[i]];
        return distinct.size();
    }
    std::vector<std::int64_t> order(n);
    stable_order::sort_keys(keys.data(), n, order.data());
    const double width = 1.0 / static_cast<double>(bins);
    for (std::size_t b = 0; b < bins; ++b) {
        const auto first = static_cast<std::size_t>(static_cast<double>(n) * width * static_cast<double>(b));
        const std::size_t last =
            b + 1 == bins ? n : static_cast<std::size_t>(static_cast<double>(n) * width * static_cast<double>(b + 1));
        for (std::size_t m = first; m < last && m < n; ++m) group[order[m]] = static_cast<std::int64_t>(b);
    }
    return bins;
}

GroupRanking rank_within_groups(const double *worstness, const std::int64_t *group, std::size_t n,
                                std::size_t n_groups) {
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
    GroupRanking ranking;
    ranking.start.assign(n_groups + 1, 0);
    for (std::size_t i = 0; i < n; ++i) {
        if (group[i] >= 0) ++ranking.start[static_cast<std::size_t>(group[i]) + 1];
    }
    for (std::size_t g = 0; g < n_groups; ++g) ranking.start[g + 1] += ranking.start[g];
    ranking.ranked.resize(ranking.start[n_groups]);
    std::vector<std::size_t> fill(ranking.start.begin(), ranking.start.end() - 1);
    for (const std::int64_t i : order) {
        const std::int64_t g = group[i];
        if (g >= 0) ranking.ranked[fill[static_cast<std::size_t>(g)]++] = i;
    }
    return ranking;
}

std::size_t worst_total(const GroupRanking &ranking, double alpha) {
    std::size_t total = 0;
    for (std::size_t g = 0; g + 1 < ranking.start.size(); ++g) {
        total += worst_count(ranking.start[g + 1] - ranking.start[g], alpha);
    }
    return total;
}

void take_worst(const GroupRanking &ranking, double alpha, std::int64_t *out) {
    for (std::size_t g = 0; g + 1 < ranking.start.size(); ++g) {
        const std::size_t end = ranking.start[g + 1];
        const std::size_t k = worst_count(end - ranking.start[g], alpha);
        // Worst first: read the group's ascending run from its end.
        for (std::size_t j = 0; j < k; ++j) *out++ = ranking.ranked[end - 1 - j];
    }
}

void subset_pair_scores(subset_scoring::Metric metric, const double *y, const double *pred, const double *weight,
                        std::size_t n, const RowSet *sets, std::size_t n_sets, const std::uint8_t *want_remaining,
                        double *worst, double *remaining) {
    for (std::size_t s = 0; s < n_sets; ++s) {
        for (std::size_t j = 0; j < sets[s].size; ++j) {
            const std::int64_t row = sets[s].rows[j];
            if (row < 0 || static_cast<std::uint64_t>(row) >= n) {
                throw std::invalid_argument("positions must lie in 0..n-1; found " + std::to_string(row) + ".");
            }
        }
    }
    subset_scoring::Scorer scorer(metric, y, pred, weight, n);
    std::vector<std::uint8_t> flags(n);
    for (std::size_t s = 0; s < n_sets; ++s) {
        const std::int64_t *rows = sets[s].rows;
        const std::size_t k = sets[s].size;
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
