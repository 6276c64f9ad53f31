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

// Stratified worst rows for every fraction alphas[a]. Rows belong to the group
// group[i] in 0..n_groups-1, or to none when group[i] is negative. For each
// fraction, groups are visited in id order and each gives up its
// int(m * alpha) rows of largest worstness (m its row count; the count is the
// double product truncated toward zero, at most m, at least 0), in descending
// worstness. Equal scores come in descending position, i.e. the stable
// ascending order reversed; NaN ranks above every number (numpy's sort order).
// Positions of fraction a are positions[offsets[a] .. offsets[a + 1]).
// Throws std::invalid_argument on a group id >= n_groups.
void stratified_worst(const double *worstness, const std::int64_t *group, std::size_t n, std::size_t n_groups,
                      const double *alphas, std::size_t n_alphas, std::vector<std::int64_t> &positions,
                      std::vector<std::int64_t> &offsets);

// Scores of the row sets positions[offsets[s] .. offsets[s + 1]) (worst[s])
// and of their complements within 0..n-1 (remaining[s]; NaN without a
// computation where want_remaining[s] is 0). Throws std::invalid_argument on a
// position outside [0, n) and on the Scorer's input errors.
void subset_pair_scores(subset_scoring::Metric metric, const double *y, const double *pred, const double *weight,
                        std::size_t n, const std::int64_t *positions, const std::int64_t *offsets,
                        std::size_t n_sets, const std::uint8_t *want_remaining, double *worst, double *remaining);

}  // namespace kelvra::resilience
