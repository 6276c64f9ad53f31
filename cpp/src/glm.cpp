/*
 * Expands rows into one-hot design columns and evaluates a linear model on them, with or without
 * building the matrix. Each record reads one input column; its offsets span a slice of categories,
 * and an empty span marks it numerical. All functions here share one layout: one column for a
 * numerical record, one per category otherwise, in record order, so coefficients line up between
 * them. Functions that can refuse a value return the index of the record concerned, or -1 on
 * success.
 */
#include "kelvra/glm.hpp"

#include <algorithm>
#include <limits>
#include <cmath>
#include <vector>

namespace kelvra::glm {

std::size_t design_width(const std::int64_t *offsets, std::size_t n_records) {
    std::size_t width = 0;
    for (std::size_t r = 0; r < n_records; ++r) {
        const std::int64_t k = offsets[r + 1] - offsets[r];
        // Offsets {0, 0, 3} give 1 + 3 = 4 columns: a numerical record, then one with three
        // categories, its reference included.
        width += k == 0 ? 1 : static_cast<std::size_t>(k);
    }
    return width;
}

// Fills out row by row and stops at the first refused value, so after a refusal the earlier rows
// are already written. An unseen category is refused here, whereas linear_output lets it stand for
// the reference level.
std::int64_t design_matrix(const double *X, std::size_t n, std::size_t p, const std::int64_t *cols,
                           const std::int64_t *offsets, const double *categories, std::size_t n_records,
                           bool strict, double *out) {
    const std::size_t width = design_width(offsets, n_records);
    std::fill(out, out + n * width, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
        const double *row = X + i * p;
        double *dst = out + i * width;
        std::size_t c = 0;
        for (std::size_t r = 0; r < n_records; ++r) {
            const double v = row[cols[r]];
            const std::int64_t lo = offsets[r], hi = offsets[r + 1];
            if (lo == hi) {
                // Without strict, NaN and infinities in a numerical record pass through into the
                // matrix.
                if (strict && !std::isfinite(v)) return static_cast<std::int64_t>(r);
                dst[c++] = v;
                continue;
            }
            if (!std::isfinite(v)) return static_cast<std::int64_t>(r);
            const double code = std::trunc(v);
            // Without strict, a fractional code is cut toward zero, so 5.7 is looked up as 5.
            if (strict && code != v) return static_cast<std::int64_t>(r);
            const double *first = categories + lo, *last = categories + hi;
            const double *hit = std::lower_bound(first, last, code);
            if (hit == last || *hit != code) return static_cast<std::int64_t>(r);
            // With categories {3, 5, 9}, code 9 has level 2 and sets the record's third column.
            const std::ptrdiff_t level = hit - first;
            // The first (reference) category keeps its all-zero column.
            if (level > 0) dst[c + static_cast<std::size_t>(level)] = 1.0;
            c += static_cast<std::size_t>(hi - lo);
        }
    }
    return -1;
}

namespace {

// Position of each whole code among one record's ascending categories: a
// dense table over the codes' range when it is short (the usual 0 .. k-1
// codes), a binary search otherwise. -1 for a code that is not a category.
class CategoryLookup {
  public:
    // Keeps pointers into the caller's categories, which must outlive the lookup and be sorted
    // ascending, since both the range below and the binary search rely on it.
    CategoryLookup(const double *first, const double *last) : first_(first), last_(last) {
        if (first == last) return;  // no category: every code is unseen
        const double low = *first, span = *(last - 1) - low;
        // The magnitude bound keeps whole codes in the range where doubles hold integers exactly,
        // so subtracting low gives an exact table index.
        if (span < static_cast<double>(kMaxTable) && low > -1e15 && low < 1e15) {
            low_ = low;
            table_.assign(static_cast<std::size_t>(span) + 1, -1);
            for (const double *c = first; c != last; ++c) {
                if (std::trunc(*c) != *c) {  // fractional categories: search instead
                    // An empty table is what sends operator() to the binary search.
                    table_.clear();
                    break;
                }
                // Categories {2, 3, 7} give the table 0, 1, -1, -1, -1, 2.
                table_[static_cast<std::size_t>(*c - low)] = c - first;
            }
        }
    }

    // Expects a whole code: the table index is truncated, so 2.5 would be found as 2. Both callers
    // filter out fractional and non-finite values first.
    std::ptrdiff_t operator()(double code) const {
        if (!table_.empty()) {
            const double at = code - low_;
            if (at < 0 || at >= static_cast<double>(table_.size())) return -1;
            return table_[static_cast<std::size_t>(at)];
        }
        const double *hit = std::lower_bound(first_, last_, code);
        return hit != last_ && *hit == code ? hit - first_ : -1;
    }

  private:
    static constexpr std::size_t kMaxTable = 1 << 16;
    const double *first_, *last_;
    double low_ = 0.0;
    std::vector<std::ptrdiff_t> table_;
};

}  // namespace

// Rewrites X in place, one record at a time, and counts the replaced values per record. With
// categories {3, 5, 9}, an unseen 7 becomes 3, or 0 when positions is set, while 9 stays 9 or
// becomes 2.
void recode_unseen(double *X, std::size_t n, std::size_t p, const std::int64_t *cols,
                   const std::int64_t *offsets, const double *categories, std::size_t n_records,
                   bool positions, std::int64_t *unseen) {
    std::fill(unseen, unseen + n_records, std::int64_t{0});
    for (std::size_t r = 0; r < n_records; ++r) {
        const std::int64_t lo = offsets[r], hi = offsets[r + 1];
        if (lo == hi) continue;
        const double *first = categories + lo;
        const CategoryLookup position(first, categories + hi);
        double *value = X + cols[r];
        for (std::size_t i = 0; i < n; ++i, value += p) {
            const double v = *value;
            // Such values stay as they are and are not counted as unseen, even when positions is
            // set.
            if (!std::isfinite(v) || std::trunc(v) != v) continue;
            std::ptrdiff_t at = position(v);
            if (at < 0) {
                at = 0;
                ++unseen[r];
            }
            *value = positions ? static_cast<double>(at) : first[at];
        }
    }
}

// Adds up coefficients directly instead of building the design matrix. Non-finite values are
// refused in every record, and fractional ones in categorical records.
std::int64_t linear_output(const double *X, std::size_t n, std::size_t p, const std::int64_t *cols,
                           const std::int64_t *offsets, const double *categories, std::size_t n_records,
                           const double *coef, double intercept, double *out) {
    std::vector<CategoryLookup> lookups;
    std::vector<std::size_t> starts(n_records);
    lookups.reserve(n_records);
    std::size_t c = 0;
    for (std::size_t r = 0; r < n_records; ++r) {
        const std::int64_t lo = offsets[r], hi = offsets[r + 1];
        // The record's first coefficient. After one numerical record, a record with categories {3,
        // 5, 9} starts at 1, so value 9 adds coef[1 + 2].
        starts[r] = c;
        c += lo == hi ? 1 : static_cast<std::size_t>(hi - lo);
        // Numerical records get an empty lookup that is never asked.
        lookups.emplace_back(categories + lo, categories + hi);
    }
    // A refused value leaves no answer at all: every value is NaN, none left unwritten.
    auto refuse = [&](std::size_t r) {
        std::fill(out, out + n, std::numeric_limits<double>::quiet_NaN());
        return static_cast<std::int64_t>(r);
    };
    for (std::size_t i = 0; i < n; ++i) {
        const double *row = X + i * p;
        double sum = 0.0;
        for (std::size_t r = 0; r < n_records; ++r) {
            const double v = row[cols[r]];
            if (!std::isfinite(v)) return refuse(r);
            if (offsets[r] == offsets[r + 1]) {
                sum += v * coef[starts[r]];
                continue;
            }
            if (std::trunc(v) != v) return refuse(r);
            // The reference level, seen or standing for an unseen category,
            // has the all-zero column: it adds nothing.
            const std::ptrdiff_t level = lookups[r](v);
            if (level > 0) sum += coef[starts[r] + static_cast<std::size_t>(level)];
        }
        out[i] = sum + intercept;
    }
    return -1;
}

// Splits each row's linear sum into one partial sum per block, leaving out any intercept. Block b
// covers columns starts[b] up to but excluding starts[b + 1], so starts needs n_blocks + 1
// entries; an empty block gives 0.
void block_contributions(const double *D, std::size_t n, std::size_t width, const double *coef,
                         const std::int64_t *starts, std::size_t n_blocks, double *out) {
    for (std::size_t i = 0; i < n; ++i) {
        const double *row = D + i * width;
        double *dst = out + i * n_blocks;
        for (std::size_t b = 0; b < n_blocks; ++b) {
            double sum = 0.0;
            for (std::int64_t c = starts[b]; c < starts[b + 1]; ++c) sum += row[c] * coef[c];
            dst[b] = sum;
        }
    }
}

}  // namespace kelvra::glm
