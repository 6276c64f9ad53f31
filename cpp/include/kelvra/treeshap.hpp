// Exact interventional SHAP values of a sum of binary trees against a set of
// background rows. Plain C++ on caller-owned buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kelvra::treeshap {

// The trees of a sum, their nodes numbered together: node k splits on
// feature[k] (a negative feature marks a leaf, whose value is value[k]); a
// row goes to left[k] when its value x is at most threshold[k], and to
// right[k] when it is larger; a missing value (NaN) goes left when
// missing_left[k] is nonzero. roots[t] is the root of tree t. Every child is
// numbered after its parent.
struct Forest {
    const std::int64_t *feature;
    const double *threshold;
    const std::uint8_t *missing_left;
    const std::int64_t *left;
    const std::int64_t *right;
    const double *value;
    std::size_t n_nodes;
    const std::int64_t *roots;
    std::size_t n_trees;
};

// Throws std::invalid_argument when a node's child is not numbered after it
// or lies outside the nodes, a node is the child of two splits or a root and
// a child (the walk would visit it twice, and a chain of such nodes twice as
// often at every step), a split's feature is not below p, or a root lies
// outside the nodes.
void check_forest(const Forest &forest, std::size_t p);

// The splits on the paths of all leaves together (the leaves' depths summed),
// for a forest that passed check_forest: what the engine copies beside the
// leaves.
double path_splits(const Forest &forest);

struct Leaf;

// The players of a game over the columns: column c belongs to player
// group[c] (< n_groups). A null group makes every column its own player.
struct Players {
    const std::int64_t *group = nullptr;
    std::size_t n_groups = 0;
};

// Throws std::invalid_argument when a column's player is not below n_groups.
void check_players(const Players &players, std::size_t p);

// Bytes the engine holds for the forest against m background rows at most
// (each leaf's path and the distinct masks of the rows it can meet), and the
// scratch of the threads that read the background: an upper bound that can
// be told before anything is allocated.
double estimate_bytes(const Forest &forest, std::size_t m, std::size_t p, const Players &players,
                      unsigned n_threads = 0);

// The interventional SHAP values of the rows against a set of background rows
// b (m x p, m >= 1): for the game v(S) = mean over b of the sum of the trees
// at the row that takes the columns of the players in S from x and the others
// from b. The background is read once, at construction; the forest (which
// must pass check_forest) is read into each leaf's path then and not kept.
class Interventional {
public:
    Interventional(const Forest &forest, const double *background, std::size_t m, std::size_t p,
                   const Players &players = {}, unsigned n_threads = 0);
    ~Interventional();
    Interventional(const Interventional &) = delete;
    Interventional &operator=(const Interventional &) = delete;

    // The mean of the trees' sums over the background.
    double base() const { return base_; }
    std::size_t n_features() const { return p_; }
    std::size_t n_players() const { return q_; }

    // values (n x n_players(), row-major) receives the values of the rows x (n x p);
    // each row's values add up to its sum of the trees minus base(). Rows are
    // spread over n_threads threads (0: the package limit).
    void explain(const double *x, std::size_t n, double *values, unsigned n_threads = 0) const;

private:
    std::vector<Leaf> leaves_;
    std::vector<double> weight_;
    std::size_t stride_ = 1, p_, q_, m_;
    double base_ = 0.0;
};

}  // namespace kelvra::treeshap
