// Interventional tree SHAP (see kelvra/treeshap.hpp).
//
// For a row x and one background row b, the trees' sum at the hybrid rows is
// a sum over the leaves that some hybrid reaches. Along the way to a leaf,
// every split where x and b part takes one side: the features whose x side
// was taken form a set A, those whose b side was taken a set B (a feature met
// again keeps the side it took, so A and B never share a feature). The leaf
// is reached exactly by the hybrids that take all of A from x and all of B
// from b, so its game is v(S) = value when A is in S and S misses B: each
// feature of A gets value * (|A|-1)! |B|! / (|A|+|B|)!, each feature of B
// minus value * |A|! (|B|-1)! / (|A|+|B|)!, the rest nothing. The values of
// x are these summed over leaves and trees and averaged over b.
#include "kelvra/treeshap.hpp"
#include "kelvra/threads.hpp"

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

namespace kelvra::treeshap {

namespace {

// weight[a * stride + b] = a! b! / (a + b + 1)!: the share of one feature of
// A (a = |A| - 1, b = |B|) or of B (a = |A|, b = |B| - 1).
std::vector<double> shapley_weights(std::size_t depth) {
    const std::size_t stride = depth + 1;
    std::vector<double> weight(stride * stride, 0.0);
    for (std::size_t a = 0; a <= depth; ++a) {
        for (std::size_t b = 0; a + b <= depth; ++b) {
            const double total = static_cast<double>(a + b + 1);
            weight[a * stride + b] = std::exp(std::lgamma(a + 1.0) + std::lgamma(b + 1.0) - std::lgamma(total + 1.0));
        }
    }
    return weight;
}

// The deepest root-to-leaf path of any tree, counted in splits.
std::size_t max_depth(const Forest &f) {
    std::vector<std::size_t> depth(f.n_nodes, 0);
    std::size_t deepest = 0;
    // Children are numbered after their parents: one pass in order sets every depth.
    std::vector<char> reached(f.n_nodes, 0);
    for (std::size_t t = 0; t < f.n_trees; ++t) reached[static_cast<std::size_t>(f.roots[t])] = 1;
    for (std::size_t k = 0; k < f.n_nodes; ++k) {
        if (!reached[k] || f.feature[k] < 0) continue;
        for (const std::int64_t child : {f.left[k], f.right[k]}) {
            const auto c = static_cast<std::size_t>(child);
            depth[c] = depth[k] + 1;
            reached[c] = 1;
            if (depth[c] > deepest) deepest = depth[c];
        }
    }
    return deepest;
}

inline bool goes_left(const Forest &f, std::size_t k, double v) {
    return std::isnan(v) ? f.missing_left[k] != 0 : v <= f.threshold[k];
}

class Walker {
public:
    Walker(const Forest &f, std::size_t p, const std::vector<double> &weight, std::size_t stride)
        : f_(f), weight_(weight), stride_(stride), side_(p, 0) {}

    // Adds to phi (p entries) the values of x against b over every tree.
    void add(const double *x, const double *b, double *phi) {
        x_ = x;
        b_ = b;
        phi_ = phi;
        for (std::size_t t = 0; t < f_.n_trees; ++t) walk(static_cast<std::size_t>(f_.roots[t]), 0, 0);
    }

private:
    void walk(std::size_t k, std::size_t a, std::size_t b) {
        while (f_.feature[k] >= 0) {
            const auto j = static_cast<std::size_t>(f_.feature[k]);
            const std::size_t to_x = static_cast<std::size_t>(goes_left(f_, k, x_[j]) ? f_.left[k] : f_.right[k]);
            const std::size_t to_b = static_cast<std::size_t>(goes_left(f_, k, b_[j]) ? f_.left[k] : f_.right[k]);
            if (to_x == to_b || side_[j] > 0) {
                k = to_x;
            } else if (side_[j] < 0) {
                k = to_b;
            } else {
                path_.push_back(j);
                side_[j] = 1;
                walk(to_x, a + 1, b);
                side_[j] = -1;
                walk(to_b, a, b + 1);
                side_[j] = 0;
                path_.pop_back();
                return;
            }
        }
        if (a + b == 0) return;
        const double v = f_.value[k];
        const double gain = a > 0 ? v * weight_[(a - 1) * stride_ + b] : 0.0;
        const double loss = b > 0 ? v * weight_[a * stride_ + (b - 1)] : 0.0;
        for (const std::size_t j : path_) phi_[j] += side_[j] > 0 ? gain : -loss;
    }

    const Forest &f_;
    const std::vector<double> &weight_;
    const std::size_t stride_;
    std::vector<signed char> side_;
    std::vector<std::size_t> path_;
    const double *x_ = nullptr;
    const double *b_ = nullptr;
    double *phi_ = nullptr;
};

double tree_sum(const Forest &f, const double *row) {
    double total = 0.0;
    for (std::size_t t = 0; t < f.n_trees; ++t) {
        auto k = static_cast<std::size_t>(f.roots[t]);
        while (f.feature[k] >= 0) {
            k = static_cast<std::size_t>(goes_left(f, k, row[f.feature[k]]) ? f.left[k] : f.right[k]);
        }
        total += f.value[k];
    }
    return total;
}

}  // namespace

void check_forest(const Forest &f, std::size_t p) {
    const auto nodes = static_cast<std::int64_t>(f.n_nodes);
    for (std::size_t t = 0; t < f.n_trees; ++t) {
        if (f.roots[t] < 0 || f.roots[t] >= nodes) {
            throw std::invalid_argument("root " + std::to_string(t) + " lies outside the nodes.");
        }
    }
    for (std::int64_t k = 0; k < nodes; ++k) {
        if (f.feature[k] < 0) continue;
        if (static_cast<std::uint64_t>(f.feature[k]) >= p) {
            throw std::invalid_argument("node " + std::to_string(k) + " splits on a feature outside the columns.");
        }
        if (f.left[k] <= k || f.right[k] <= k || f.left[k] >= nodes || f.right[k] >= nodes) {
            throw std::invalid_argument("node " + std::to_string(k) + " has a child outside the nodes after it.");
        }
    }
}

double interventional(const Forest &f, const double *x, std::size_t n, const double *background, std::size_t m,
                      std::size_t p, double *values, unsigned n_threads) {
    if (m == 0) throw std::invalid_argument("the background must hold at least one row.");
    double base = 0.0;
    for (std::size_t r = 0; r < m; ++r) base += tree_sum(f, background + r * p);
    base /= static_cast<double>(m);
    const std::size_t depth = max_depth(f);
    const std::vector<double> weight = shapley_weights(depth);
    const unsigned workers = threads::resolve(n_threads, n);
    std::vector<Walker> walkers(workers, Walker(f, p, weight, depth + 1));
    threads::parallel_for(n, workers, [&](std::size_t i, unsigned worker) {
        double *phi = values + i * p;
        for (std::size_t j = 0; j < p; ++j) phi[j] = 0.0;
        for (std::size_t r = 0; r < m; ++r) walkers[worker].add(x + i * p, background + r * p, phi);
        for (std::size_t j = 0; j < p; ++j) phi[j] /= static_cast<double>(m);
    });
    return base;
}

}  // namespace kelvra::treeshap
