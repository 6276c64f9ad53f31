// The rows beside a column's cuts, without sorting the column.
//
// A bound written for a segment must part the rows as the cut does, so its
// text reads the nearest values on either side of the cut. Sorting the column
// finds them in N log N; one pass over the rows finds them in N log k for k
// cuts: per stretch of values between two cuts (and per cut itself) its
// smallest and largest value, with the first row holding the smallest and the
// last row holding the largest (the rows a stable sort puts at the ends of a
// run of equal values).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kelvra::segments {

// Rows of `values` (n, stride in doubles) that hold, for every cut of `cuts`
// (ascending), its nearest value below and above, strictly and not: a subset
// of the rows in which those neighbours are found exactly where they are in
// the whole column. Returned in numpy's stable ascending order of the values
// (NaN last), ties by row.
std::vector<std::int64_t> rows_beside_cuts(const double *values, std::size_t n, std::ptrdiff_t stride,
                                           const double *cuts, std::size_t k);

}  // namespace kelvra::segments
