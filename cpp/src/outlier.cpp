// Routing through a tree of hyperplanes: each row follows its own path, so a
// row costs one dot product per level instead of one per node of the tree.
#include "kelvra/outlier.hpp"
#include "kelvra/threads.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace kelvra::outlier {
namespace {

constexpr std::size_t kBlock = 4096;

template <class Body>
void for_blocks(std::size_t n, unsigned n_threads, Body body) {
    const std::size_t n_blocks = (n + kBlock - 1) / kBlock;
    ::kelvra::threads::parallel_for(n_blocks, n_threads,
                                    [&](std::size_t b) { body(b * kBlock, std::min(n, (b + 1) * kBlock)); });
}

inline double dot(const double *row, const double *w, std::size_t p, double b) {
    double s = 0.0;
    for (std::size_t j = 0; j < p; ++j) s += row[j] * w[j];
    return s + b;
}

}  // namespace

void project(const double *x, std::size_t n, std::size_t p, const double *w, double b, double *out,
             unsigned n_threads) {
    for_blocks(n, n_threads, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t i = lo; i < hi; ++i) out[i] = dot(x + i * p, w, p, b);
    });
}

void route(const double *x, std::size_t n, std::size_t p, const double *coef, const double *intercept,
           const std::int64_t *left, const std::int64_t *right, std::size_t m, std::int64_t *leaf,
           unsigned n_threads) {
    if (m == 0) throw std::invalid_argument("the tree has no node");
    const auto node_text = [](std::size_t k) { return "left and right must describe a tree: node " + std::to_string(k + 1); };
    for (std::size_t k = 0; k < m; ++k) {
        for (const std::int64_t child : {left[k], right[k]}) {
            if (child < 0 || child > static_cast<std::int64_t>(m)) {
                throw std::invalid_argument(node_text(k) + " has child " + std::to_string(child) +
                                            ", which is no node id 1.." + std::to_string(m) + ".");
            }
        }
        if ((left[k] == 0) != (right[k] == 0)) {
            throw std::invalid_argument(node_text(k) + " has one child 0; a leaf has both 0.");
        }
    }
    // A tree: the root is nobody's child and every other node the child of
    // one split at most. Then the nodes a row can reach form no cycle, and a
    // row ends at a leaf rather than being stopped at a split.
    std::vector<std::uint8_t> parents(m + 1, 0);
    parents[1] = 1;
    for (std::size_t k = 0; k < m; ++k) {
        if (left[k] == 0) continue;
        for (const std::int64_t child : {left[k], right[k]}) {
            if (parents[static_cast<std::size_t>(child)]++) {
                throw std::invalid_argument("left and right must describe a tree: node " + std::to_string(child) +
                                            (child == 1 ? " is the root and a child." : " has two parents."));
            }
        }
    }
    // Every node below the root: a cycle of nodes that are each other's children has one parent each
    // and is reached from nowhere.
    std::vector<std::size_t> stack{1};
    std::vector<std::uint8_t> reached(m + 1, 0);
    reached[1] = 1;
    while (!stack.empty()) {
        const std::size_t node = stack.back();
        stack.pop_back();
        if (left[node - 1] == 0) continue;
        for (const std::int64_t child : {left[node - 1], right[node - 1]}) {
            if (!reached[static_cast<std::size_t>(child)]) {
                reached[static_cast<std::size_t>(child)] = 1;
                stack.push_back(static_cast<std::size_t>(child));
            }
        }
    }
    for (std::size_t k = 1; k <= m; ++k) {
        if (!reached[k]) {
            throw std::invalid_argument(node_text(k - 1) + " is not reached from the root (its nodes form a "
                                        "cycle of their own, or a part apart from the tree).");
        }
    }
    for_blocks(n, n_threads, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t i = lo; i < hi; ++i) {
            const double *row = x + i * p;
            std::size_t node = 1;
            // A path of a tree visits each node once at most.
            while (left[node - 1] != 0) {
                const double s = dot(row, coef + (node - 1) * p, p, intercept[node - 1]);
                node = static_cast<std::size_t>(s < 0.0 ? left[node - 1] : right[node - 1]);
            }
            leaf[i] = static_cast<std::int64_t>(node);
        }
    });
}

}  // namespace kelvra::outlier
