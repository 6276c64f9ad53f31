// Integrity checks of a table held as a strided matrix of doubles.
//
// Missing values are NaN.  Text and other non-numeric columns reach these
// engines as order-preserving codes (NaN for missing), so one engine serves
// every column type.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kelvra::integrity {

// Element (i, j) is data[i * row_stride + j * col_stride].
struct Matrix {
    const double *data;
    std::size_t rows;
    std::size_t cols;
    std::ptrdiff_t row_stride;
    std::ptrdiff_t col_stride;
};

// Per column: the number of NaN values, and whether the other values are all
// equal to one value (false for a column without values).  0.0 equals -0.0.
// Columns are spread over n_threads threads (0: the package limit).
void column_summary(const Matrix &m, std::int64_t *missing, std::uint8_t *single, unsigned n_threads = 0);

// The same over separate columns (a table's own column buffers, read without
// gathering them into one matrix): element i of a column is data[i * stride].
struct Column {
    const double *data;
    std::size_t rows;
    std::ptrdiff_t stride;
};
void column_summary(const std::vector<Column> &columns, std::int64_t *missing, std::uint8_t *single,
                    unsigned n_threads = 0);

// Only the single-value flags: a column stops being read at its first present
// value that differs from the first one, so a varied column costs a few reads.
void single_values(const std::vector<Column> &columns, std::uint8_t *single, unsigned n_threads = 0);

// Groups of two or more identical rows, NaN equal to NaN.  Rows of a group
// are listed in ascending order; groups are ordered by their content,
// compared column by column in ascending order, NaN after every value.  `order` receives the rows of
// all groups one after the other, `starts` the offset of each group and, last,
// the total (so group g is order[starts[g] .. starts[g + 1])).
void duplicate_groups(const Matrix &m, std::vector<std::int64_t> &order, std::vector<std::int64_t> &starts,
                      unsigned n_threads = 0);

// Spearman rank correlation of every pair of columns, written row-major to
// out (cols x cols).  Each pair uses the rows where both values are present,
// ranked among themselves with average ranks for ties; a pair without spread
// (or without rows) gets NaN.  Pairs are spread over n_threads threads.
void spearman(const Matrix &m, double *out, unsigned n_threads = 0);
// The same over separate columns of one length (a table's own column buffers).
void spearman(const std::vector<Column> &columns, double *out, unsigned n_threads = 0);

// Correlation ratio sqrt(SS_between / SS_total) of every column of m against the
// category codes (0..k-1, NaN where missing), over the rows where both are
// present: 0 when the column does not vary there, NaN without such rows.
// SS_total is summed around the mean of those rows (two passes).
void correlation_ratios(const Matrix &m, const double *codes, std::size_t k, double *out, unsigned n_threads = 0);
// The same over separate columns, each as long as codes.
void correlation_ratios(const std::vector<Column> &columns, const double *codes, std::size_t k, double *out,
                        unsigned n_threads = 0);

}  // namespace kelvra::integrity
