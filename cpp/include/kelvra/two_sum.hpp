#pragma once
// Compensated running sum shared by the engines that must agree with numpy's
// pairwise sums over groups of up to millions of rows.

#include <cmath>

namespace kelvra {

// Knuth's two-sum, branch-free: plain left-to-right summation over a million
// rows would drift by up to ~1e-10 relative; this stays within a few ulps.
struct TwoSum {
    double s = 0.0;
    double c = 0.0;
    void add(double x) {
        const double t = s + x;
        const double z = t - s;
        c += (s - (t - z)) + (x - z);
        s = t;
    }
    // An infinite or NaN total poisons the compensation with NaN; the plain
    // total is then the right answer (inf stays inf).
    double value() const { return std::isfinite(s) ? s + c : s; }
};

}  // namespace kelvra
