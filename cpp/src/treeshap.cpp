// Interventional tree SHAP (see kelvra/treeshap.hpp).
//
// For a row x and one background row b, the trees' sum at the hybrid rows
// (features in S from x, the others from b) is a sum over leaves. A leaf is
// reached by a hybrid when, for each feature split on along the leaf's path,
// the row the feature comes from passes every split on it the path's way. Call
// the features x passes ok(x), those b passes ok(b). The leaf is out of reach
// when some feature is in neither; otherwise the hybrids that reach it take all
// of A = ok(x) - ok(b) from x and all of B = ok(b) - ok(x) from b, so its game
// is v(S) = value when A is in S and S misses B: each feature of A gets
// value * (|A|-1)! |B|! / (|A|+|B|)!, each feature of B minus
// value * |A|! (|B|-1)! / (|A|+|B|)!, the other features nothing.
//
// ok(b) is a bit mask over the path's features; the background rows enter
// only through the count of rows per mask and leaf, so each leaf keeps its
// distinct masks with their counts and each row of x visits those.
#include "kelvra/treeshap.hpp"
#include "kelvra/threads.hpp"

#include <algorithm>
#include <bitset>
#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace kelvra::treeshap {

namespace {

using Mask = std::uint64_t;
constexpr std::size_t kMaxPathFeatures = 64;

}  // namespace

// One split on a leaf's path, copied beside the leaf's others: the path is read in one sweep of memory
// rather than by jumps through the forest's node arrays, which every row repeats for every leaf.
struct PathSplit {
    double threshold;
    std::size_t feature;
    unsigned slot;
    char left;
    char missing_left;

    // The slot's bit when the row does not take the path's side here, without a branch that the rows
    // would mispredict: a missing value (v != v) goes left when missing_left says so, any other value
    // when it is at most the threshold.
    Mask fails(const double *row) const {
        const double v = row[feature];
        const bool goes = (v <= threshold) | ((v != v) & (missing_left != 0));
        return static_cast<Mask>(goes != (left != 0)) << slot;
    }
};

// One leaf: the splits on its path, each with the side the path takes and the
// position of its feature among the path's distinct features.
struct Leaf {
    double value = 0.0;
    std::vector<PathSplit> path;
    std::vector<std::size_t> features;
    // Distinct ok masks of the background rows and how many rows have each.
    std::vector<std::pair<Mask, double>> masks;
    // passes[s * words + w], bit i: masks[64 w + i] holds slot s. A row of x that fails the slots F
    // meets only the masks holding all of F: the AND of their words picks them without visiting the others.
    std::vector<Mask> passes;
    std::size_t words = 0;

    void index_masks() {
        words = (masks.size() + 63) / 64;
        passes.assign(features.size() * words, Mask{0});
        for (std::size_t i = 0; i < masks.size(); ++i) {
            for (Mask rest = masks[i].first; rest; rest &= rest - 1) {
                const auto s = static_cast<std::size_t>(__builtin_ctzll(rest));
                passes[s * words + i / 64] |= Mask{1} << (i % 64);
            }
        }
    }

    Mask full() const { return features.size() == kMaxPathFeatures ? ~Mask{0} : (Mask{1} << features.size()) - 1; }

    Mask ok(const double *row) const {
        Mask mask = full();
        for (const PathSplit &split : path) mask &= ~split.fails(row);
        return mask;
    }
};

namespace {

// Every leaf of every tree with its path, depth first.
std::vector<Leaf> leaves_of(const Forest &f) {
    std::vector<Leaf> leaves;
    struct Step {
        std::size_t node;
        std::size_t depth;
        char left;
    };
    std::vector<std::size_t> path;
    std::vector<char> sides;
    for (std::size_t t = 0; t < f.n_trees; ++t) {
        std::vector<Step> stack{{static_cast<std::size_t>(f.roots[t]), 0, 0}};
        while (!stack.empty()) {
            const Step step = stack.back();
            stack.pop_back();
            path.resize(step.depth);
            sides.resize(step.depth);
            if (step.depth > 0) sides[step.depth - 1] = step.left;
            const std::size_t k = step.node;
            if (f.feature[k] >= 0) {
                path.push_back(k);
                sides.push_back(0);
                stack.push_back({static_cast<std::size_t>(f.right[k]), step.depth + 1, 0});
                stack.push_back({static_cast<std::size_t>(f.left[k]), step.depth + 1, 1});
                continue;
            }
            Leaf leaf;
            leaf.value = f.value[k];
            for (std::size_t s = 0; s < path.size(); ++s) {
                const std::size_t split = path[s];
                const auto j = static_cast<std::size_t>(f.feature[split]);
                auto at = std::find(leaf.features.begin(), leaf.features.end(), j);
                if (at == leaf.features.end()) {
                    if (leaf.features.size() == kMaxPathFeatures) {
                        throw std::invalid_argument("a path of the trees splits on more than 64 features.");
                    }
                    at = leaf.features.insert(leaf.features.end(), j);
                }
                leaf.path.push_back({f.threshold[split], j, static_cast<unsigned>(at - leaf.features.begin()),
                                     sides[s], static_cast<char>(f.missing_left[split] != 0)});
            }
            leaves.push_back(std::move(leaf));
        }
    }
    return leaves;
}

// weight[a * stride + b] = a! b! / (a + b + 1)!: the share of one feature of
// A (a = |A| - 1, b = |B|) or of B (a = |A|, b = |B| - 1).
std::vector<double> shapley_weights(std::size_t most) {
    const std::size_t stride = most + 1;
    std::vector<double> weight(stride * stride, 0.0);
    for (std::size_t a = 0; a <= most; ++a) {
        for (std::size_t b = 0; a + b <= most; ++b) {
            weight[a * stride + b] = std::exp(std::lgamma(a + 1.0) + std::lgamma(b + 1.0) - std::lgamma(a + b + 2.0));
        }
    }
    return weight;
}

inline unsigned bits(Mask mask) { return static_cast<unsigned>(std::bitset<64>(mask).count()); }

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

Interventional::Interventional(const Forest &f, const double *background, std::size_t m, std::size_t p,
                               unsigned n_threads)
    : p_(p), m_(m) {
    if (m == 0) throw std::invalid_argument("the background must hold at least one row.");
    leaves_ = leaves_of(f);
    std::size_t most = 0;
    for (const Leaf &leaf : leaves_) most = std::max(most, leaf.features.size());
    weight_ = shapley_weights(most);
    stride_ = most + 1;
    // The background's masks per leaf, and the mean of its sums: the leaves every feature of b passes.
    threads::parallel_for(leaves_.size(), n_threads, [&](std::size_t l) {
        Leaf &leaf = leaves_[l];
        std::vector<Mask> masks(m);
        for (std::size_t r = 0; r < m; ++r) masks[r] = leaf.ok(background + r * p);
        std::sort(masks.begin(), masks.end());
        for (std::size_t r = 0; r < m;) {
            std::size_t end = r;
            while (end < m && masks[end] == masks[r]) ++end;
            leaf.masks.emplace_back(masks[r], static_cast<double>(end - r));
            r = end;
        }
        leaf.index_masks();
    });
    for (const Leaf &leaf : leaves_) {
        if (!leaf.masks.empty() && leaf.masks.back().first == leaf.full()) {
            base_ += leaf.value * leaf.masks.back().second;
        }
    }
    base_ /= static_cast<double>(m);
}

Interventional::~Interventional() = default;

void Interventional::explain(const double *x, std::size_t n, double *values, unsigned n_threads) const {
    const std::size_t p = p_, stride = stride_;
    // Rows go through the leaves a block at a time: each leaf's path and masks are read from memory once
    // per block instead of once per row (the leaves of a deep forest hold far more than the caches).
    constexpr std::size_t kBlock = 32;
    const std::size_t blocks = (n + kBlock - 1) / kBlock;
    threads::parallel_for(blocks, n_threads, [&](std::size_t block) {
        const std::size_t first = block * kBlock, last = std::min(n, first + kBlock);
        std::fill(values + first * p, values + last * p, 0.0);
        for (const Leaf &leaf : leaves_) {
            const Mask full = leaf.full();
            for (std::size_t i = first; i < last; ++i) {
                double *phi = values + i * p;
                const Mask mx = leaf.ok(x + i * p), fails = full & ~mx;
                const auto visit = [&](const Mask mb, const double count) {
                    const Mask from_x = mx & ~mb, from_b = mb & ~mx;
                    const unsigned a = bits(from_x), b = bits(from_b);
                    if (a + b == 0) return;
                    const double scaled = leaf.value * count;
                    if (a > 0) {
                        const double gain = scaled * weight_[(a - 1) * stride + b];
                        for (Mask rest = from_x; rest; rest &= rest - 1) {
                            phi[leaf.features[static_cast<std::size_t>(__builtin_ctzll(rest))]] += gain;
                        }
                    }
                    if (b > 0) {
                        const double loss = scaled * weight_[a * stride + (b - 1)];
                        for (Mask rest = from_b; rest; rest &= rest - 1) {
                            phi[leaf.features[static_cast<std::size_t>(__builtin_ctzll(rest))]] -= loss;
                        }
                    }
                };
                if (fails == 0) {
                    for (const auto &[mb, count] : leaf.masks) visit(mb, count);
                    continue;
                }
                // The hybrids reach the leaf only from background rows passing every slot x fails.
                for (std::size_t w = 0; w < leaf.words; ++w) {
                    Mask meet = ~Mask{0};
                    for (Mask rest = fails; rest && meet; rest &= rest - 1) {
                        meet &= leaf.passes[static_cast<std::size_t>(__builtin_ctzll(rest)) * leaf.words + w];
                    }
                    for (; meet; meet &= meet - 1) {
                        const auto &[mb, count] =
                            leaf.masks[w * 64 + static_cast<std::size_t>(__builtin_ctzll(meet))];
                        visit(mb, count);
                    }
                }
            }
        }
        for (std::size_t k = first * p; k < last * p; ++k) values[k] /= static_cast<double>(m_);
    });
}

}  // namespace kelvra::treeshap
