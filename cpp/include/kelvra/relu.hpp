// Exact local linear models of a ReLU network.
//
// Within the region of inputs that share one activation pattern, a ReLU network
// (hidden layers max(0, z), linear output) is one affine map of the input. The
// engine runs the forward pass, gives each row the id of its pattern's region
// (ids in order of first appearance) and reads each region's intercept and
// weights off the weights masked by the pattern.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kelvra::relu {

struct Layer {
    const double *weights;  // in x out, row-major
    const double *bias;     // out
    std::size_t in, out;
};

struct Regions {
    std::vector<std::int64_t> region_of_row;  // n
    std::vector<double> coefficients;         // regions x (1 + p): intercept, then one weight per input
    std::vector<std::int64_t> counts;         // rows per region
};

// layers: hidden layers then the output layer (one output unit). A pre-activation
// of exactly 0 counts as inactive (ReLU gives 0 there either way).
Regions local_linear(const double *x, std::size_t n, std::size_t p, const std::vector<Layer> &layers,
                     unsigned n_threads);

}  // namespace kelvra::relu
