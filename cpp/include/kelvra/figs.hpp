// Leaf values of the logistic tree sums: one penalised Newton step per leaf.
// Plain C++ on caller-owned buffers.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kelvra::figs {

// Rows i = 0 .. n-1 reach leaf[i] of a tree of n_nodes nodes (left[k] == -1
// marks a leaf; a child's number is larger than its parent's). newton[i] is
// the row's Newton weight, gradient[i] its weighted residual y - p and own[i]
// the tree's current log-odds at the row. Each leaf reached by rows of
// positive total Newton weight H takes (sum of newton * own) / H plus the step
// G / (H + penalty) (G the sum of gradients) bounded to +-max_step; each split
// node takes the H-weighted mean of the leaves below it. weight[k] receives H
// of node k (0 where no row passes: value[k] is then 0 and means nothing).
void newton_node_values(const std::int64_t *leaf, const double *newton, const double *gradient,
                        const double *own, std::size_t n, const std::int64_t *left, const std::int64_t *right,
                        std::size_t n_nodes, double penalty, double max_step, double *value, double *weight);

}  // namespace kelvra::figs
