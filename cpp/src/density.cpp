// Gaussian kernel density estimates of one-dimensional samples.
//
// The sum follows scipy's gaussian_kde term by term: values and grid points
// are divided by the bandwidth first, every term is exp(-r^2 / 2) times the
// normalisation, weighted by 1/n, and added in the order of the values. The
// grid is cut into blocks handed to the package's thread pool; a block
// streams over all values once, so the values are read from memory once per
// block rather than once per grid point.
#include "kelvra/density.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include "kelvra/threads.hpp"

namespace kelvra::density {
namespace {

constexpr double kPi = 3.14159265358979323846;

// Grid points one task evaluates: few enough that a 200-point grid keeps
// every thread busy, enough that the running sums stay in registers.
constexpr std::size_t kBlock = 8;

// Neumaier's compensated sum: the variance adds many terms of mixed size.
struct CompensatedSum {
    double sum = 0.0, carry = 0.0;
    void add(double v) {
        const double t = sum + v;
        if (std::fabs(sum) >= std::fabs(v))
            carry += (sum - t) + v;
        else
            carry += (v - t) + sum;
        sum = t;
    }
    double value() const { return sum + carry; }
};

}  // namespace

double scott_bandwidth(const double *x, std::size_t n) {
    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
    if (n < 2) return kNaN;
    CompensatedSum total;
    for (std::size_t i = 0; i < n; ++i) total.add(x[i]);
    const double mean = total.value() / static_cast<double>(n);
    CompensatedSum squares;
    for (std::size_t i = 0; i < n; ++i) {
        const double d = x[i] - mean;
        squares.add(d * d);
    }
    const double variance = squares.value() / static_cast<double>(n - 1);
    if (!(variance > 0.0) || !std::isfinite(variance)) return kNaN;
    return std::sqrt(variance) * std::pow(static_cast<double>(n), -0.2);
}

void gaussian_density(const double *x, std::size_t n, double bandwidth, const double *grid, std::size_t m,
                      double *out, unsigned n_threads) {
    if (!(bandwidth > 0.0) || !std::isfinite(bandwidth)) {
        throw std::invalid_argument("bandwidth must be a positive finite number.");
    }
    if (m == 0) return;
    if (n == 0) {
        std::fill(out, out + m, 0.0);
        return;
    }
    const double weight = 1.0 / static_cast<double>(n);
    const double norm = 1.0 / std::sqrt(2.0 * kPi) / bandwidth;
    // Values scaled once and shared by every block.
    std::vector<double> scaled(n);
    for (std::size_t i = 0; i < n; ++i) scaled[i] = x[i] / bandwidth;
    const std::size_t n_blocks = (m + kBlock - 1) / kBlock;
    threads::parallel_for(n_blocks, n_threads, [&](std::size_t block) {
        const std::size_t begin = block * kBlock, end = std::min(m, begin + kBlock);
        const std::size_t width = end - begin;
        double point[kBlock], sum[kBlock];
        for (std::size_t j = 0; j < width; ++j) {
            point[j] = grid[begin + j] / bandwidth;
            sum[j] = 0.0;
        }
        for (std::size_t i = 0; i < n; ++i) {
            const double v = scaled[i];
            for (std::size_t j = 0; j < width; ++j) {
                const double r = v - point[j];
                sum[j] += weight * (std::exp(-(r * r) / 2.0) * norm);
            }
        }
        for (std::size_t j = 0; j < width; ++j) out[begin + j] = sum[j];
    });
}

}  // namespace kelvra::density
