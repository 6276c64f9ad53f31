// Python glue of the fairness group sums.
#include <pybind11/numpy.h>

#include <cmath>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <pybind11/stl.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "kelvra/fairness.hpp"
#include "array_args.hpp"
#include "registry.hpp"

namespace py = pybind11;

// A namespace of its own: the binding files compile together in unity sources.
namespace kelvra_glue_fairness {
namespace kf = kelvra::fairness;

namespace {

using Vector = kelvra::bindings::Doubles;
using Codes = kelvra::bindings::Int64s;
using kelvra::bindings::Flags;
// Weight columns are read with their own stride, so a column of a 2-D array
// (or of a pandas block) is passed without a copy.
using AnyVector = kelvra::bindings::StridedDoubles;

// The rank is tested before shape(0) is read, so a scalar array gets this message rather than an
// index error. The result is unsigned to compare directly with the row counts used by the engine.
std::size_t length_of(const py::array &a, const char *name) {
    if (a.ndim() != 1) throw py::value_error(std::string(name) + " must be one-dimensional");
    return static_cast<std::size_t>(a.shape(0));
}

// The rank error comes first, through length_of. Engine calls pass one n for score, flags, segment
// codes and weight columns, so each of these must match it before its pointer is used.
void check_length(const py::array &a, std::size_t n, const char *name) {
    if (length_of(a, name) != n)
        throw py::value_error(std::string(name) + " must have one value per row of score");
}

// A weight below 0 or infinite (NaN is allowed: it counts as 0, and so is -0.0): two comparisons, no branch.
inline bool outside(double v) { return (v < 0.0) | (v > std::numeric_limits<double>::max()); }

// Keeps the (possibly converted) weight arrays alive while the engine runs.
struct GroupColumns {
    // The handles that own the buffers. The struct has to outlive the engine call, because columns
    // holds bare pointers into them.
    std::vector<AnyVector> arrays;
    // Pointer and step, counted in doubles, for each entry of arrays in the same order. The pair
    // codes index this order, so a column must not be dropped or moved.
    std::vector<kf::Column> columns;
};

// Converts and checks one column at a time and builds the engine's view at the end. An empty
// sequence yields no columns, after which pairs_of refuses any pair, as no index is below 0
// groups.
GroupColumns group_columns(const py::object &groups_obj, std::size_t n) {
    GroupColumns out;
    const auto item = static_cast<py::ssize_t>(sizeof(double));
    const std::vector<py::object> groups = kelvra::bindings::sequence_arg(groups_obj, "groups", "weight columns");
    for (std::size_t g = 0; g < groups.size(); ++g) {
        // The position goes into the name so that a conversion error can point at the column
        // concerned, such as groups[2].
        AnyVector a = kelvra::bindings::ensure_strided_doubles(groups[g], "groups[" + std::to_string(g) + "]");
        if (length_of(a, "every group column") != n)
            throw py::value_error("every group column must have one value per row of score");
        // A row's weight in a group: a negative or infinite one would turn the rates into no rate at all.
        const double *w = a.data();
        // NumPy strides are in bytes while pointer arithmetic counts doubles. A column of a
        // C-ordered (n, 3) float64 array has stride 24, hence step 3. The step is signed, so row
        // numbers are cast to py::ssize_t before they are multiplied by it.
        const py::ssize_t step = a.strides(0) / item;
        // A sweep without an exit first (it vectorises on a contiguous column), then the first bad value for
        // the message.
        bool bad = false;
        if (step == 1) {
            // Declared outside the SSE2 block so the scalar loop can carry on where the paired
            // loop stopped. For n = 5 the pairs cover rows 0..3 and the scalar loop takes row 4;
            // without SSE2 it starts at 0.
            std::size_t i = 0;
#if defined(__SSE2__)
            // Two weights a compare (the scalar sweep did not vectorise: it held a third of the sums' time).
            const __m128d zero = _mm_setzero_pd();
            // Above the largest finite double there is only +inf, and -inf is already caught as
            // below zero. NaN fails both comparisons, so it passes, the same rule as in outside.
            const __m128d top = _mm_set1_pd(std::numeric_limits<double>::max());
            __m128d any = zero;
            // Written as i + 2 <= n because n - 2 would wrap around for n below 2. The load is the
            // unaligned form, since a NumPy column may start at an address that is not a multiple
            // of 16.
            for (; i + 2 <= n; i += 2) {
                const __m128d v = _mm_loadu_pd(w + i);
                any = _mm_or_pd(any, _mm_or_pd(_mm_cmplt_pd(v, zero), _mm_cmpgt_pd(v, top)));
            }
            // Each failed comparison left all bits of its lane set, and movemask collects the two
            // sign bits into a number from 0 to 3. Any value but 0 means at least one weight was
            // bad.
            bad = _mm_movemask_pd(any) != 0;
#endif
            // The result is or-ed in, so a bad weight found by the paired loop is not lost when
            // the remaining row is fine.
            for (; i < n; ++i) bad |= outside(w[i]);
        } else {
            for (std::size_t i = 0; i < n; ++i) {
                bad |= outside(w[static_cast<py::ssize_t>(i) * step]);
            }
        }
        // Runs only if the sweep found something. Its test must agree with outside: if it were
        // narrower, a bad column could pass through without an error. For weights 0.5, -1, inf the
        // message reports -1.0, the first in row order.
        for (std::size_t i = 0; bad && i < n; ++i) {
            const double v = w[static_cast<py::ssize_t>(i) * step];
            if (v < 0 || std::isinf(v)) {
                throw py::value_error("groups[" + std::to_string(g) +
                                      "] must hold finite weights of 0 or more (NaN counts as 0); found " +
                                      std::string(py::str(py::float_(v))) + ".");
            }
        }
        out.arrays.push_back(a);
    }
    for (const auto &a : out.arrays) out.columns.push_back({a.data(), a.strides(0) / item});
    return out;
}

// Column numbers and segment codes must already be integers: a cast from
// floats would silently truncate code 1.7 to segment 1.
Codes integer_codes(const py::object &obj, const char *name) {
    return kelvra::bindings::ensure_ints(obj, name);
}

// The returned struct points into ref and prot without owning them, so the caller keeps both
// arrays in locals until the engine returns. No pairs at all is accepted and gives p = 0.
kf::Pairs pairs_of(const Codes &ref, const Codes &prot, std::size_t n_groups) {
    const std::size_t p = length_of(ref, "reference");
    if (length_of(prot, "protected") != p) throw py::value_error("reference and protected must have the same length");
    for (std::size_t i = 0; i < p; ++i) {
        // The sign is tested before the cast to std::size_t, and the upper bound is the number of
        // columns: with 2 groups, codes 0 and 1 pass and 2 is refused. The engine uses these codes
        // to pick columns.
        if (ref.data()[i] < 0 || static_cast<std::size_t>(ref.data()[i]) >= n_groups ||
            prot.data()[i] < 0 || static_cast<std::size_t>(prot.data()[i]) >= n_groups)
            throw py::value_error("reference and protected must index the group columns");
    }
    return kf::Pairs{ref.data(), prot.data(), p};
}

// The converted codes are stored in holder, which belongs to the caller, because the returned
// Segments carries only a pointer. A local array here would be released on return and leave that
// pointer dangling.
kf::Segments segments_of(const py::object &segment, const py::object &n_segments_obj, std::size_t n, Codes &holder) {
    const std::size_t n_segments = kelvra::bindings::count_arg(n_segments_obj, "n_segments");
    if (segment.is_none()) {
        // A null code pointer stands for all rows in one segment, so a larger count would
        // contradict it.
        if (n_segments != 1) throw py::value_error("n_segments must be 1 without segment codes");
        return kf::Segments{nullptr, n_segments};
    }
    holder = integer_codes(segment, "segment");
    check_length(holder, n, "segment");
    // One sweep without an exit (the message needs no position).
    const std::int64_t *c = holder.data();
    // The bound is made signed to match the codes; compared with an unsigned count, code -1 would
    // convert to a huge number and be refused. With 3 segments the accepted codes are -1, 0, 1 and
    // 2.
    const auto top = static_cast<std::int64_t>(n_segments);
    bool bad = false;
    for (std::size_t i = 0; i < n; ++i) bad |= (c[i] < -1) | (c[i] >= top);
    if (bad) throw py::value_error("segment codes must lie in -1..n_segments-1");
    return kf::Segments{holder.data(), n_segments};
}

// The match is exact and case-sensitive, and any other name raises instead of falling back to a
// default kind.
kf::RatioKind ratio_kind(const std::string &metric) {
    if (metric == "adverse_impact_ratio") return kf::RatioKind::AdverseImpact;
    if (metric == "precision_ratio") return kf::RatioKind::Precision;
    if (metric == "recall_ratio") return kf::RatioKind::Recall;
    throw py::value_error("metric must be adverse_impact_ratio, precision_ratio or recall_ratio");
}

}  // namespace

KELVRA_AREA(fairness, "Weighted group sums behind the fairness metrics, per pair, segment and threshold.") {
    m.def(
        "ratio_sums",
        [](const py::object &metric, const py::object &score_obj, const py::object &positive, const py::object &groups,
           const py::object &reference_obj, const py::object &prot_obj, const py::object &thresholds_obj,
           const py::object &favorable_obj, const py::object &segment, const py::object &n_segments_obj,
           const py::object &n_threads_obj) {
            // The kind is settled first because it decides below whether positive may be None.
            const kf::RatioKind kind = ratio_kind(kelvra::bindings::str_arg(metric, "metric"));
            const Vector score = kelvra::bindings::ensure_doubles(score_obj, "score");
            const std::size_t n = length_of(score, "score");
            const std::int64_t favorable_class = kelvra::bindings::int_arg(favorable_obj, "favorable_class");
            if (favorable_class != 0 && favorable_class != 1) throw py::value_error("favorable_class must be 0 or 1");
            const unsigned n_threads = kelvra::bindings::threads_arg(n_threads_obj);
            const Vector thresholds = kelvra::bindings::ensure_doubles(thresholds_obj, "thresholds");
            const std::size_t t = length_of(thresholds, "thresholds");
            if (t < 1) throw py::value_error("thresholds must hold at least one value");
            // Stays unset when positive is None; the pointer passed on is then null, chosen by
            // testing positive again rather than by asking flags. If flags are given they are
            // checked for length even for adverse_impact_ratio, which can do without them.
            Flags flags;
            if (!positive.is_none()) {
                flags = kelvra::bindings::ensure_flags(positive, "positive");
                check_length(flags, n, "positive");
            } else if (kind != kf::RatioKind::AdverseImpact) {
                throw py::value_error("positive is needed for precision_ratio and recall_ratio");
            }
            // cols, reference, prot and codes are locals for a reason beyond tidiness: pairs, segs
            // and cols.columns point into their buffers, and the engine reads through those
            // pointers later.
            GroupColumns cols = group_columns(groups, n);
            const Codes reference = integer_codes(reference_obj, "reference");
            const Codes prot = integer_codes(prot_obj, "protected");
            const kf::Pairs pairs = pairs_of(reference, prot, cols.columns.size());
            Codes codes;
            const kf::Segments segs = segments_of(segment, n_segments_obj, n, codes);
            // The size is estimated in bytes before the result arrays are allocated, with double
            // factors so a huge segment count cannot wrap an integer product. For 10 segments, 2
            // thresholds, 3 pairs and 4 groups it is 8 * 10 * (24 + 4 + 24) = 4160.
            const std::size_t n_segments = segs.count;
            // The sums per threshold, pair and segment, and the engine's per cell and group.
            kelvra::bindings::require_memory(
                8.0 * n_segments * (4.0 * t * pairs.count + 2.0 * t + 2.0 * (t + 1) * cols.columns.size()),
                                             "n_segments=" + std::to_string(n_segments));
            py::array_t<double> sums({static_cast<py::ssize_t>(t), static_cast<py::ssize_t>(pairs.count),
                                      static_cast<py::ssize_t>(n_segments), py::ssize_t{4}});
            py::array_t<std::int64_t> base_rows({static_cast<py::ssize_t>(t), static_cast<py::ssize_t>(n_segments)});
            const std::uint8_t *pos = positive.is_none() ? nullptr : flags.data();
            double *ps = sums.mutable_data();
            std::int64_t *pb = base_rows.mutable_data();
            {
                // From here to the closing brace no Python object may be touched; the engine works
                // on raw pointers and C++ structs. The inner scope ends before make_tuple, which
                // needs the GIL again.
                py::gil_scoped_release release;
                kf::ratio_sums(kind, favorable_class, score.data(), pos, n, segs, cols.columns, pairs,
                               thresholds.data(), t, ps, pb, n_threads);
            }
            return py::make_tuple(sums, base_rows);
        },
        py::arg("metric"), py::arg("score"), py::arg("positive"), py::arg("groups"), py::arg("reference"),
        py::arg("protected"), py::arg("thresholds"), py::arg("favorable_class") = 1, py::arg("segment") = py::none(),
        py::arg("n_segments") = 1, py::arg("n_threads") = 0,
        "Weighted sums of the group-rate ratios for every pair, segment and threshold.\n\n"
        "metric: adverse_impact_ratio, precision_ratio or recall_ratio.  score: float[n]; a row is\n"
        "favourable at threshold t when score >= t.  positive: 0/1 flags [n] of the true class 1\n"
        "(None for adverse_impact_ratio).  groups: list of G weight columns [n] (NaN counts as 0).\n"
        "reference, protected: int[P] column numbers of each pair.  thresholds: float[T].\n"
        "segment: int codes [n] in -1..n_segments-1 (-1 skips the row), or None for one segment.\n"
        "Returns (sums[T, P, S, 4] = protected numerator, protected base, reference numerator,\n"
        "reference base; base_rows[T, S] = rows of the segment in the base selection).");
    // Shares the column, pair and segment checks with ratio_sums, but has no thresholds or class
    // flags, so its results have no threshold axis.
    m.def(
        "mean_difference_sums",
        [](const py::object &score_obj, const py::object &groups, const py::object &reference_obj,
           const py::object &prot_obj, const py::object &segment, const py::object &n_segments_obj,
           const py::object &n_threads_obj) {
            const Vector score = kelvra::bindings::ensure_doubles(score_obj, "score");
            const std::size_t n = length_of(score, "score");
            const unsigned n_threads = kelvra::bindings::threads_arg(n_threads_obj);
            GroupColumns cols = group_columns(groups, n);
            const Codes reference = integer_codes(reference_obj, "reference");
            const Codes prot = integer_codes(prot_obj, "protected");
            const kf::Pairs pairs = pairs_of(reference, prot, cols.columns.size());
            Codes codes;
            const kf::Segments segs = segments_of(segment, n_segments_obj, n, codes);
            const std::size_t n_segments = segs.count;
            // Of the terms, 4 per pair are the sums array, and 2 of the 6 are the rows and std_dev
            // entries of each segment. With 10 segments, 3 pairs and 4 groups the estimate is 8 *
            // 10 * (12 + 6 + 8) = 2080 bytes.
            kelvra::bindings::require_memory(8.0 * n_segments * (4.0 * pairs.count + 6.0 + 2.0 * cols.columns.size()),
                                             "n_segments=" + std::to_string(n_segments));
            py::array_t<double> sums({static_cast<py::ssize_t>(pairs.count), static_cast<py::ssize_t>(n_segments),
                                      py::ssize_t{4}});
            // The row count and the standard deviation have a segment axis only: they describe the
            // scores of a segment as a whole and are the same for each pair.
            py::array_t<std::int64_t> rows(static_cast<py::ssize_t>(n_segments));
            py::array_t<double> std_dev(static_cast<py::ssize_t>(n_segments));
            double *ps = sums.mutable_data();
            std::int64_t *pr = rows.mutable_data();
            double *pd = std_dev.mutable_data();
            {
                // The output pointers were taken above while the lock was held. Leaving this scope
                // takes the GIL back, also when the engine throws, so the tuple or the error is
                // built with it held.
                py::gil_scoped_release release;
                kf::mean_difference_sums(score.data(), n, segs, cols.columns, pairs, ps, pr, pd, n_threads);
            }
            return py::make_tuple(sums, rows, std_dev);
        },
        py::arg("score"), py::arg("groups"), py::arg("reference"), py::arg("protected"),
        py::arg("segment") = py::none(), py::arg("n_segments") = 1, py::arg("n_threads") = 0,
        "Weighted sums of the standardized mean difference for every pair and segment.\n\n"
        "Returns (sums[P, S, 4] = protected weight, reference weight, protected weighted score,\n"
        "reference weighted score; rows[S]; std[S] = sample standard deviation of the non-NaN\n"
        "scores of the segment, NaN below two values).");
}

}  // namespace kelvra_glue_fairness
