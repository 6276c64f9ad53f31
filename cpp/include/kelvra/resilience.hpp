// Worst-sample selection and scoring of the resilience diagnostics.
//
// The diagnostics rank the test rows by a worstness score (larger is worse),
// take the worst fraction alpha of them for several fractions, possibly within
// each group of an immutable feature, and score the model on each worst set
// and on the rows left over.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "kelvra/subset_scoring.hpp"

namespace kelvra::resilience {

// Groups of an immutable feature, one id per row in `group` (negative: no group).
// Fewer distinct values than `bins` (all NaN counting as one value): one group
// per distinct value, ids in ascending value order, NaN rows in no group.
// Otherwise `bins` groups of equal count along the stable ascending order of
// the values: group i holds the positions b(i) .. b(i+1)-1 of that order, with
// b(i) = int(n * (1 / bins) * i) in double precision and b(bins) = n.
// Returns the number of groups (the number of distinct values, or bins).
std::size_t immutable_groups(const double *column, std::size_t n, std::size_t bins, std::int64_t *group);

// The rows of every group ranked by worstness: group g's rows are
// ranked[start[g] .. start[g+1]), ascending in worstness (numpy's order, NaN
// last), equal scores in ascending position.
struct GroupRanking {
    std::vector<std::int64_t> ranked;
    std::vector<std::size_t> start;
};

// Ranks the rows with a group id in 0..n_groups-1 (negative ids: no group).
// Throws std::invalid_argument on an id >= n_groups.
GroupRanking rank_within_groups(const double *worstness, const std::int64_t *group, std::size_t n,
                                std::size_t n_groups);

// The worst fraction alpha of every group, groups in id order: from a group
// of m rows its int(m * alpha) rows of largest worstness (the double product
// truncated, at most m, at least 0), worst first; equal scores therefore come
// in descending position. worst_total gives the count, take_worst writes them.
std::size_t worst_total(const GroupRanking &ranking, double alpha);
void take_worst(const GroupRanking &ranking, double alpha, std::int64_t *out);

// One set of rows: positions into the data.
struct RowSet {
    const std::int64_t *rows;
    std::size_t size;
};

// Scores of the row sets (worst[s]) and of their complements within 0..n-1
// (remaining[s]; NaN without a computation where want_remaining[s] is 0).
// Throws std::invalid_argument on a position outside [0, n) and on the
// Scorer's input errors.
void subset_pair_scores(subset_scoring::Metric metric, const double *y, const double *pred, const double *weight,
                        std::size_t n, const RowSet *sets, std::size_t n_sets, const std::uint8_t *want_remaining,
                        double *worst, double *remaining);

}  // namespace kelvra::resilience
