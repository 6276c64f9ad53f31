/*
 * Groups the rows of x by which hidden units of a ReLU network they switch on, and finds the
 * affine function the network equals on each group. local_linear checks the layer sizes, has
 * patterns write one mask byte per row and hidden unit (in row chunks on threads for larger n),
 * then numbers the distinct masks in order of first appearance. region_map turns the mask of each
 * region's first row into an intercept and p weights. Both helpers walk the mask layer by layer,
 * unit by unit, and must keep that same order.
 */
#include "kelvra/relu.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>

#include "kelvra/threads.hpp"

namespace kelvra::relu {
namespace {

// The output layer has no activation and is left out: layers with 4, 3 and 1 outputs give 7.
// Writing l + 1 < size() also keeps an empty list from wrapping below zero.
std::size_t hidden_units(const std::vector<Layer> &layers) {
    std::size_t h = 0;
    for (std::size_t l = 0; l + 1 < layers.size(); ++l) h += layers[l].out;
    return h;
}

// Activation pattern of rows [begin, end): one byte per hidden unit.
void patterns(const double *x, std::size_t p, const std::vector<Layer> &layers, std::size_t begin, std::size_t end,
              std::size_t h, std::uint8_t *out) {
    std::size_t widest = p;
    for (const Layer &layer : layers) widest = std::max(widest, layer.out);
    std::vector<double> current(widest), next(widest);
    for (std::size_t i = begin; i < end; ++i) {
        std::copy(x + i * p, x + (i + 1) * p, current.begin());
        std::uint8_t *mask = out + i * h;
        for (std::size_t l = 0; l + 1 < layers.size(); ++l) {
            const Layer &layer = layers[l];
            for (std::size_t o = 0; o < layer.out; ++o) next[o] = layer.bias[o];
            for (std::size_t k = 0; k < layer.in; ++k) {
                const double v = current[k];
                const double *row = layer.weights + k * layer.out;
                for (std::size_t o = 0; o < layer.out; ++o) next[o] += v * row[o];
            }
            for (std::size_t o = 0; o < layer.out; ++o) {
                // Strict: a sum of exactly 0, or NaN, counts as inactive and passes on 0.
                const bool active = next[o] > 0.0;
                *mask++ = active ? 1 : 0;
                current[o] = active ? next[o] : 0.0;
            }
        }
    }
}

// Intercept and weights of the affine map of one pattern: [c; A] propagated through
// every layer, the columns of inactive units set to zero.
void region_map(std::size_t p, const std::vector<Layer> &layers, const std::uint8_t *mask, double *coef) {
    const std::size_t rows = p + 1;
    std::vector<double> map(rows * p, 0.0);  // row 0 the constant, row 1 + k input k
    // Start from the identity, each input being itself with constant 0.
    for (std::size_t k = 0; k < p; ++k) map[(k + 1) * p + k] = 1.0;
    std::size_t width = p;
    for (std::size_t l = 0; l < layers.size(); ++l) {
        const Layer &layer = layers[l];
        std::vector<double> next(rows * layer.out, 0.0);
        for (std::size_t r = 0; r < rows; ++r) {
            for (std::size_t k = 0; k < width; ++k) {
                const double v = map[r * width + k];
                if (v == 0.0) continue;
                const double *row = layer.weights + k * layer.out;
                for (std::size_t o = 0; o < layer.out; ++o) next[r * layer.out + o] += v * row[o];
            }
        }
        // Only row 0, the constant, takes the bias.
        for (std::size_t o = 0; o < layer.out; ++o) next[o] += layer.bias[o];
        if (l + 1 < layers.size()) {
            for (std::size_t o = 0; o < layer.out; ++o) {
                // An inactive unit loses its constant too. With p = 1, hidden weight 2 and bias
                // -1, output weight 3 and bias 5, the result is [2, 6] when active and [5, 0] when
                // not.
                if (!mask[o]) {
                    for (std::size_t r = 0; r < rows; ++r) next[r * layer.out + o] = 0.0;
                }
            }
            mask += layer.out;
        }
        map.swap(next);
        width = layer.out;
    }
    for (std::size_t r = 0; r < rows; ++r) coef[r] = map[r * width];
}

}  // namespace

Regions local_linear(const double *x, std::size_t n, std::size_t p, const std::vector<Layer> &layers,
                     unsigned n_threads) {
    if (layers.empty() || layers.back().out != 1) throw std::invalid_argument("The network needs one output unit.");
    std::size_t width = p;
    for (const Layer &layer : layers) {
        if (layer.in != width) throw std::invalid_argument("Layer sizes do not chain.");
        width = layer.out;
    }
    const std::size_t h = hidden_units(layers);
    std::vector<std::uint8_t> masks(n * h);
    const unsigned workers = (n < 2000) ? 1u : ::kelvra::threads::resolve(n_threads, n);
    if (workers <= 1) {
        patterns(x, p, layers, 0, n, h, masks.data());
    } else {
        // Rounding up can leave fewer chunks than workers: n = 2000 with 64 workers gives chunks
        // of 32 rows, so 63 of them. Chunks write disjoint rows of masks, so no lock is needed.
        const std::size_t chunk = (n + workers - 1) / workers;
        ::kelvra::threads::parallel_for((n + chunk - 1) / chunk, workers, [&](std::size_t c) {
            const std::size_t begin = c * chunk;
            patterns(x, p, layers, begin, std::min(n, begin + chunk), h, masks.data());
        });
    }

    Regions out;
    out.region_of_row.resize(n);
    std::unordered_map<std::string, std::int64_t> ids;
    std::vector<std::size_t> first_row;
    for (std::size_t i = 0; i < n; ++i) {
        // The length is passed explicitly because the mask's zero bytes would otherwise end the
        // string.
        std::string key(reinterpret_cast<const char *>(masks.data() + i * h), h);
        auto found = ids.find(key);
        std::int64_t id;
        if (found == ids.end()) {
            // Taken before the push_back, so an id indexes both first_row and counts.
            id = static_cast<std::int64_t>(first_row.size());
            ids.emplace(std::move(key), id);
            first_row.push_back(i);
            out.counts.push_back(0);
        } else {
            id = found->second;
        }
        out.region_of_row[i] = id;
        out.counts[static_cast<std::size_t>(id)] += 1;
    }
    out.coefficients.assign(first_row.size() * (p + 1), 0.0);
    // Any row of a region would do, since the coefficients depend only on the mask.
    for (std::size_t r = 0; r < first_row.size(); ++r)
        region_map(p, layers, masks.data() + first_row[r] * h, out.coefficients.data() + r * (p + 1));
    return out;
}

}  // namespace kelvra::relu
