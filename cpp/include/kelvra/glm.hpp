// Design matrix of the generalized linear models: numerical features pass
// through, each categorical feature becomes a one-hot block whose first column
// (its reference category) is all zeros. Plain C++ on caller-owned buffers.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kelvra::glm {

// Number of processed columns: one per numerical record, k per categorical
// record with k learned categories (offsets has n_records + 1 entries).
std::size_t design_width(const std::int64_t *offsets, std::size_t n_records);

// Fills out (n x design_width, row-major) from X (n x p, row-major).
// Record r reads input column cols[r]; its categories are
// categories[offsets[r] .. offsets[r+1]) in ascending order, an empty range
// marking a numerical feature. A categorical value is looked up after
// truncation toward zero; a non-finite value or one not among the categories
// is unseen. With strict, a categorical value that is not a whole number and a
// non-finite value of a numerical record are reported as well. Returns the
// first record holding such a value, or -1; the content of out is unspecified
// when a record is reported.
std::int64_t design_matrix(const double *X, std::size_t n, std::size_t p, const std::int64_t *cols,
                           const std::int64_t *offsets, const double *categories, std::size_t n_records,
                           bool strict, double *out);

// Unseen categories as the reference level: in X (n x p, row-major, changed in
// place) each whole, finite value of a categorical record that is not among the
// record's categories becomes the record's first category. With positions,
// every categorical value so read (seen or not) is replaced by its position
// among the record's categories (0 .. k-1), the contiguous codes that a factor
// term expects. unseen (n_records) receives the number of unseen values per
// record. Fractional and non-finite values are left for the callers' checks.
void recode_unseen(double *X, std::size_t n, std::size_t p, const std::int64_t *cols,
                   const std::int64_t *offsets, const double *categories, std::size_t n_records,
                   bool positions, std::int64_t *unseen);

// The linear output design(X') @ coef + intercept of X (n x p, row-major)
// without building the design: X' reads each unseen whole category as its
// record's reference (as recode_unseen does). A categorical value that is not
// finite or not a whole number, or a non-finite numerical value, is reported:
// returns the first record holding one, or -1; out (n) is then unspecified.
std::int64_t linear_output(const double *X, std::size_t n, std::size_t p, const std::int64_t *cols,
                           const std::int64_t *offsets, const double *categories, std::size_t n_records,
                           const double *coef, double intercept, double *out);

// out (n x n_blocks, row-major): column b is D[:, starts[b]:starts[b+1]] @ coef[starts[b]:starts[b+1]].
void block_contributions(const double *D, std::size_t n, std::size_t width, const double *coef,
                         const std::int64_t *starts, std::size_t n_blocks, double *out);

}  // namespace kelvra::glm
