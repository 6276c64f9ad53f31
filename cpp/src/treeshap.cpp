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
//
// The players need not be the columns: when several columns are made from one
// feature (its one-hot block), the feature is one player and a hybrid takes
// all of its columns from x or all from b. The same reasoning holds with ok()
// over the path's players, a player passing when its row passes every split
// on any of its columns.
#include "kelvra/treeshap.hpp"
#include "kelvra/threads.hpp"

#include <algorithm>
#include <bitset>
#include <cmath>
#include <cstdint>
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

    // Two splits that every row fails alike.
    bool same_as(const PathSplit &other) const {
        return feature == other.feature && slot == other.slot && left == other.left &&
               missing_left == other.missing_left && threshold == other.threshold;
    }
};

// One leaf: the splits on its path, each with the side the path takes and the
// position of its player among the path's distinct players.
struct Leaf {
    double value = 0.0;
    std::vector<PathSplit> path;
    std::vector<std::size_t> features;
    // Distinct ok masks of the background rows and how many rows have each, in two arrays of their exact
    // size: a deep forest holds a mask per background row in most of its leaves.
    std::vector<Mask> mask_bits;
    std::vector<std::uint32_t> mask_counts;
    // passes[s * words + w], bit i: mask_bits[64 w + i] holds slot s. A row of x that fails the slots F
    // meets only the masks holding all of F: the AND of their words picks them without visiting the others.
    std::vector<Mask> passes;
    std::size_t words = 0;

    void index_masks() {
        words = (mask_bits.size() + 63) / 64;
        passes.assign(features.size() * words, Mask{0});
        for (std::size_t i = 0; i < mask_bits.size(); ++i) {
            for (Mask rest = mask_bits[i]; rest; rest &= rest - 1) {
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

std::size_t player_of(const Players &players, std::size_t column) {
    return players.group == nullptr ? column : static_cast<std::size_t>(players.group[column]);
}

// Calls visit(leaf node, splits on the path, sides taken) for every leaf of every tree, depth first.
template <class Visit>
void for_each_leaf(const Forest &f, Visit &&visit) {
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
            visit(k, path, sides);
        }
    }
}

// The distinct players split on along a path, in the order they first appear.
std::vector<std::size_t> path_players(const Forest &f, const Players &players, const std::vector<std::size_t> &path) {
    std::vector<std::size_t> found;
    for (const std::size_t split : path) {
        const std::size_t g = player_of(players, static_cast<std::size_t>(f.feature[split]));
        if (std::find(found.begin(), found.end(), g) == found.end()) {
            if (found.size() == kMaxPathFeatures) {
                throw std::invalid_argument("a path of the trees splits on more than 64 features.");
            }
            found.push_back(g);
        }
    }
    return found;
}

std::size_t count_leaves(const Forest &f) {
    std::size_t leaves = 0;
    for (std::size_t k = 0; k < f.n_nodes; ++k) leaves += f.feature[k] < 0;
    return leaves;
}

// Every leaf of every tree with its path.
std::vector<Leaf> leaves_of(const Forest &f, const Players &players) {
    std::vector<Leaf> leaves;
    leaves.reserve(count_leaves(f));
    for_each_leaf(f, [&](std::size_t k, const std::vector<std::size_t> &path, const std::vector<char> &sides) {
        Leaf leaf;
        leaf.value = f.value[k];
        leaf.features = path_players(f, players, path);
        leaf.path.reserve(path.size());
        for (std::size_t s = 0; s < path.size(); ++s) {
            const std::size_t split = path[s];
            const auto j = static_cast<std::size_t>(f.feature[split]);
            const auto at = std::find(leaf.features.begin(), leaf.features.end(), player_of(players, j));
            leaf.path.push_back({f.threshold[split], j, static_cast<unsigned>(at - leaf.features.begin()),
                                 sides[s], static_cast<char>(f.missing_left[split] != 0)});
        }
        leaves.push_back(std::move(leaf));
    });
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
    std::vector<std::uint8_t> reached(f.n_nodes, 0);
    for (std::size_t t = 0; t < f.n_trees; ++t) {
        if (reached[static_cast<std::size_t>(f.roots[t])]++) {
            throw std::invalid_argument("node " + std::to_string(f.roots[t]) + " is the root of two trees.");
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
        for (const std::int64_t child : {f.left[k], f.right[k]}) {
            if (reached[static_cast<std::size_t>(child)]++) {
                throw std::invalid_argument("node " + std::to_string(child) +
                                            " is reached from two places; the trees must be trees.");
            }
        }
    }
}

double path_splits(const Forest &f) {
    // Children come after their parents, so one pass in node order gives every depth.
    std::vector<double> depth(f.n_nodes, 0.0);
    double total = 0.0;
    for (std::size_t k = 0; k < f.n_nodes; ++k) {
        if (f.feature[k] < 0) {
            total += depth[k];
            continue;
        }
        depth[static_cast<std::size_t>(f.left[k])] = depth[k] + 1;
        depth[static_cast<std::size_t>(f.right[k])] = depth[k] + 1;
    }
    return total;
}

void check_players(const Players &players, std::size_t p) {
    if (players.group == nullptr) return;
    for (std::size_t c = 0; c < p; ++c) {
        if (players.group[c] < 0 || static_cast<std::uint64_t>(players.group[c]) >= players.n_groups) {
            throw std::invalid_argument("column " + std::to_string(c) + " belongs to no player.");
        }
    }
}

double estimate_bytes(const Forest &f, std::size_t m, std::size_t p, const Players &players, unsigned n_threads) {
    (void)p;
    // What each heap block costs beside its bytes.
    constexpr double kBlock = 32.0;
    double bytes = static_cast<double>(count_leaves(f)) * sizeof(Leaf);
    for_each_leaf(f, [&](std::size_t, const std::vector<std::size_t> &path, const std::vector<char> &) {
        const std::size_t k = path_players(f, players, path).size();
        // At most one mask per background row, and no more than the 2^k masks k players make.
        const double masks = k < 32 ? std::min<double>(static_cast<double>(m), std::ldexp(1.0, static_cast<int>(k)))
                                    : static_cast<double>(m);
        const double words = std::ceil(masks / 64.0);
        bytes += path.size() * sizeof(PathSplit) + k * sizeof(std::size_t) +
                 masks * (sizeof(Mask) + sizeof(std::uint32_t)) + k * words * sizeof(Mask) + 4 * kBlock;
    });
    // Each thread that reads the background holds one mask per row of it.
    const unsigned threads = threads::resolve(n_threads, count_leaves(f));
    return bytes + static_cast<double>(threads) * static_cast<double>(m) * sizeof(Mask);
}

Interventional::Interventional(const Forest &f, const double *background, std::size_t m, std::size_t p,
                               const Players &players, unsigned n_threads)
    : p_(p), q_(players.group == nullptr ? p : players.n_groups), m_(m) {
    if (m == 0) throw std::invalid_argument("the background must hold at least one row.");
    if (m > UINT32_MAX) throw std::invalid_argument("the background holds more rows than the engine counts.");
    check_players(players, p);
    leaves_ = leaves_of(f, players);
    std::size_t most = 0;
    for (const Leaf &leaf : leaves_) most = std::max(most, leaf.features.size());
    weight_ = shapley_weights(most);
    stride_ = most + 1;
    // The background's masks per leaf, and the mean of its sums: the leaves every feature of b passes.
    threads::parallel_for(leaves_.size(), n_threads, [&](std::size_t l) {
        thread_local std::vector<Mask> masks;
        Leaf &leaf = leaves_[l];
        masks.resize(m);
        for (std::size_t r = 0; r < m; ++r) masks[r] = leaf.ok(background + r * p);
        std::sort(masks.begin(), masks.end());
        std::size_t distinct = 0;
        for (std::size_t r = 0; r < m; ++r) distinct += r == 0 || masks[r] != masks[r - 1];
        leaf.mask_bits.reserve(distinct);
        leaf.mask_counts.reserve(distinct);
        for (std::size_t r = 0; r < m;) {
            std::size_t end = r;
            while (end < m && masks[end] == masks[r]) ++end;
            leaf.mask_bits.push_back(masks[r]);
            leaf.mask_counts.push_back(static_cast<std::uint32_t>(end - r));
            r = end;
        }
        leaf.index_masks();
    });
    for (const Leaf &leaf : leaves_) {
        if (!leaf.mask_bits.empty() && leaf.mask_bits.back() == leaf.full()) {
            base_ += leaf.value * leaf.mask_counts.back();
        }
    }
    base_ /= static_cast<double>(m);
}

Interventional::~Interventional() = default;

void Interventional::explain(const double *x, std::size_t n, double *values, unsigned n_threads) const {
    const std::size_t p = p_, q = q_, stride = stride_;
    // Rows go through the leaves a block at a time: each leaf's path and masks are read from memory once
    // per block instead of once per row (the leaves of a deep forest hold far more than the caches).
    constexpr std::size_t kBlock = 32;
    const std::size_t blocks = (n + kBlock - 1) / kBlock;
    // The leaves come depth first, tree by tree: a leaf's path repeats the one before it down to the split
    // where the two part, so a row's failed slots along that shared part are the ones it had there, and only
    // the rest of the path is read (in a deep tree a handful of splits instead of the whole path).
    std::vector<std::uint32_t> shared(leaves_.size(), 0);
    std::size_t longest = 0;
    for (std::size_t l = 0; l < leaves_.size(); ++l) {
        const std::vector<PathSplit> &path = leaves_[l].path;
        longest = std::max(longest, path.size());
        if (l == 0) continue;
        const std::vector<PathSplit> &before = leaves_[l - 1].path;
        std::size_t s = 0;
        while (s < path.size() && s < before.size() && path[s].same_as(before[s])) ++s;
        shared[l] = static_cast<std::uint32_t>(s);
    }
    const std::size_t levels = longest + 1;
    threads::parallel_for(blocks, n_threads, [&](std::size_t block) {
        const std::size_t first = block * kBlock, last = std::min(n, first + kBlock);
        std::fill(values + first * q, values + last * q, 0.0);
        // failed[(i - first) * levels + s]: the slots row i fails on the first s splits of the current path.
        thread_local std::vector<Mask> failed;
        failed.assign(kBlock * levels, Mask{0});
        for (std::size_t l = 0; l < leaves_.size(); ++l) {
            const Leaf &leaf = leaves_[l];
            const Mask full = leaf.full();
            const std::size_t from = shared[l], length = leaf.path.size();
            for (std::size_t i = first; i < last; ++i) {
                double *phi = values + i * q;
                Mask *along = failed.data() + (i - first) * levels;
                const double *row = x + i * p;
                for (std::size_t s = from; s < length; ++s) along[s + 1] = along[s] | leaf.path[s].fails(row);
                const Mask fails = full & along[length], mx = full & ~fails;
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
                    for (std::size_t r = 0; r < leaf.mask_bits.size(); ++r) {
                        visit(leaf.mask_bits[r], static_cast<double>(leaf.mask_counts[r]));
                    }
                    continue;
                }
                // The hybrids reach the leaf only from background rows passing every slot x fails.
                for (std::size_t w = 0; w < leaf.words; ++w) {
                    Mask meet = ~Mask{0};
                    for (Mask rest = fails; rest && meet; rest &= rest - 1) {
                        meet &= leaf.passes[static_cast<std::size_t>(__builtin_ctzll(rest)) * leaf.words + w];
                    }
                    for (; meet; meet &= meet - 1) {
                        const std::size_t r = w * 64 + static_cast<std::size_t>(__builtin_ctzll(meet));
                        visit(leaf.mask_bits[r], static_cast<double>(leaf.mask_counts[r]));
                    }
                }
            }
        }
        for (std::size_t k = first * q; k < last * q; ++k) values[k] /= static_cast<double>(m_);
    });
}

}  // namespace kelvra::treeshap
