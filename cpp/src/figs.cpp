/*
 * Turns per-row Newton weights and gradients into a value for every tree node. Rows are first
 * summed into the node named by their leaf index, then one backward sweep gives leaves a damped
 * Newton step and inner nodes the weighted mean of their children.
 */
#include "kelvra/figs.hpp"

#include <algorithm>
#include <vector>

namespace kelvra::figs {

void newton_node_values(const std::int64_t *leaf, const double *newton, const double *gradient,
                        const double *own, std::size_t n, const std::int64_t *left, const std::int64_t *right,
                        std::size_t n_nodes, double penalty, double max_step, double *value, double *weight) {
    std::vector<double> grad(n_nodes, 0.0), start(n_nodes, 0.0), total(n_nodes, 0.0);
    std::fill(weight, weight + n_nodes, 0.0);
    std::fill(value, value + n_nodes, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t k = static_cast<std::size_t>(leaf[i]);
        weight[k] += newton[i];
        grad[k] += gradient[i];
        // Divided by the leaf's weight later, this gives the weighted mean of own, the point the
        // step starts from.
        start[k] += newton[i] * own[i];
    }
    // Children come after their parent: a backward sweep sees both children first.
    for (std::size_t k = n_nodes; k-- > 0;) {
        if (left[k] < 0) {
            if (weight[k] > 0) {
                // With grad 6, weight 4, penalty 2 and max_step 0.5, the raw step 1 is cut to 0.5.
                const double step = std::clamp(grad[k] / (weight[k] + penalty), -max_step, max_step);
                value[k] = start[k] / weight[k] + step;
                total[k] = weight[k] * value[k];
            }
            continue;
        }
        const std::size_t l = static_cast<std::size_t>(left[k]), r = static_cast<std::size_t>(right[k]);
        weight[k] = weight[l] + weight[r];
        total[k] = total[l] + total[r];
        if (weight[k] > 0) value[k] = total[k] / weight[k];
    }
}

}  // namespace kelvra::figs
