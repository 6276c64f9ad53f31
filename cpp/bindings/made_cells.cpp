// Python glue of the made values' lookup; the work lives in cpp/src/made_cells.cpp.
#include <pybind11/numpy.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "array_args.hpp"
#include "kelvra/made_cells.hpp"
#include "registry.hpp"

namespace py = pybind11;

// A namespace of its own: the binding files compile together in unity sources.
namespace kelvra_glue_made_cells {
namespace km = kelvra::made_cells;

namespace {

using kelvra::bindings::Doubles;
using kelvra::bindings::Int64s;
using kelvra::bindings::StridedDoubles;

// A column's distinct values and first rows, checked once and kept (with their filter) for every lookup.
class HeldColumn {
public:
    // Both arrays are converted in the initialiser list, so the body can test shapes and values on
    // the finished members. filter_ and sample_ start empty and stay so unless filtered is true.
    // An exception from a check below leaves no half-built column behind.
    HeldColumn(const py::object &distinct_obj, const py::object &rows_obj, const py::object &filtered_obj)
        : distinct_(kelvra::bindings::ensure_doubles(distinct_obj, "distinct")),
          rows_(kelvra::bindings::ensure_ints(rows_obj, "rows")) {
        // Read here because it needs the Python object, and the interpreter lock is released
        // further down.
        const bool filtered = kelvra::bindings::bool_arg(filtered_obj, "filtered");
        // The dimension test comes before the length test, because shape(0) of a 0-d array raises
        // an index error instead of this message.
        if (distinct_.ndim() != 1 || rows_.ndim() != 1) throw py::value_error("distinct and rows must be 1-D arrays.");
        // Equal lengths are what let cells() pass a single count for both arrays: rows[k] belongs
        // to distinct[k].
        if (rows_.shape(0) != distinct_.shape(0)) throw py::value_error("rows must hold one row per distinct value.");
        const double *d = distinct_.data();
        const auto n = static_cast<std::size_t>(distinct_.shape(0));
        for (std::size_t k = 0; k < n; ++k) {
            // Strict ascent rules out duplicates as well as disorder: 1, 2, 2 fails at k = 2
            // because 2 < 2 is false. The NaN test is still needed for the first entry, which has
            // no predecessor to compare with. -0.0 compares equal to 0.0, so its sign bit has to
            // be examined. An empty array passes.
            if (std::isnan(d[k]) || (d[k] == 0.0 && std::signbit(d[k])) || (k > 0 && !(d[k - 1] < d[k]))) {
                throw py::value_error("distinct must hold distinct numbers ascending, without NaN or -0.0.");
            }
        }
        // From here to the end of the constructor no Python object is touched. d stays valid
        // because distinct_ holds the array. If building the filter throws, the lock is taken back
        // before the members drop their array references.
        py::gil_scoped_release release;
        if (filtered) {
            // The filter and the sample are built as a pair from the checked values. cells() looks
            // at the filter alone to decide whether to pass both, so one must not be set without
            // the other.
            filter_ = km::HeldFilter(d, n);
            sample_ = km::block_sample(d, n);
        }
    }

    py::array_t<std::int64_t> rows_of(const py::object &values_obj, const py::object &n_codes_obj,
                                      const py::object &sorted_from_obj) const {
        // The strided type goes together with the stride computed below: values are reached by
        // stepping through memory, so a column or a slice of a larger array is a valid input.
        const StridedDoubles values = kelvra::bindings::ensure_strided_doubles(values_obj, "values");
        if (values.ndim() != 1) throw py::value_error("values must be a 1-D array.");
        // Read as a signed number first, so that a negative count can be refused with its own
        // message. Zero is a valid value here and selects the reading for numbers.
        const std::int64_t n_codes = kelvra::bindings::int_arg(n_codes_obj, "n_codes");
        if (n_codes < 0) throw py::value_error("n_codes must be 0 (numbers) or the number of categories.");
        const std::size_t sorted_from = kelvra::bindings::count_arg(sorted_from_obj, "sorted_from");
        const auto n = values.shape(0);
        // The new array is uninitialised, so held_rows has to write an entry for each of the n
        // values, -1 where no cell holds it.
        py::array_t<std::int64_t> out(n);
        std::int64_t *out_data = out.mutable_data();
        // A view made of pointers into this object, cheap enough to build anew in each lookup.
        // Nothing is copied from the column.
        const km::HeldCells cells = this->cells();
        // Converts a byte stride to a step in doubles: 24 bytes gives 3, and a reversed view with
        // -8 bytes gives -1. The cast of sizeof to a signed type matters, since dividing by an
        // unsigned size would turn a negative stride into a huge positive one.
        const std::ptrdiff_t stride = values.strides(0) / static_cast<py::ssize_t>(sizeof(double));
        km::Reading reading;
        reading.n_codes = n_codes;
        {
            // The inner block limits the release to the search. The lock is held again before out
            // is returned and the converted arrays give up their references.
            py::gil_scoped_release release;
            km::held_rows(cells, values.data(), static_cast<std::size_t>(n), stride, reading, out_data, sorted_from);
        }
        return out;
    }

    // The counterpart of rows_of for raw numbers, which are scaled during the search instead of in
    // a temporary array. With fill 4, low 2 and scale 10, a raw 7 is looked up as (7 - 2) / 10 =
    // 0.5 and a NaN as (4 - 2) / 10 = 0.2. There is no n_codes, as this arithmetic applies to
    // number columns.
    py::array_t<std::int64_t> rows_of_scaled(const py::object &raw_obj, double fill, double low, double scale,
                                             const py::object &sorted_from_obj) const {
        // Taken as plain Doubles, because scaled_held_rows is given no stride and reads the values
        // one after another.
        const Doubles raw = kelvra::bindings::ensure_doubles(raw_obj, "raw");
        if (raw.ndim() != 1) throw py::value_error("raw must be a 1-D array.");
        const std::size_t sorted_from = kelvra::bindings::count_arg(sorted_from_obj, "sorted_from");
        const auto n = raw.shape(0);
        py::array_t<std::int64_t> out(n);
        std::int64_t *out_data = out.mutable_data();
        const km::HeldCells cells = this->cells();
        {
            py::gil_scoped_release release;
            km::scaled_held_rows(cells, raw.data(), static_cast<std::size_t>(n), fill, low, scale, out_data,
                                 sorted_from);
        }
        return out;
    }

    // Gives the same answer as rows_of_scaled in sparse form, which suits input where few values
    // are held. Where that method would return -1, 4, -1, 0, this one returns the positions 1, 3
    // and the rows 4, 0. The two arrays run in parallel.
    py::tuple hits_of_scaled(const py::object &raw_obj, double fill, double low, double scale,
                             const py::object &sorted_from_obj) const {
        const Doubles raw = kelvra::bindings::ensure_doubles(raw_obj, "raw");
        if (raw.ndim() != 1) throw py::value_error("raw must be a 1-D array.");
        const std::size_t sorted_from = kelvra::bindings::count_arg(sorted_from_obj, "sorted_from");
        // The number of hits is unknown until the search ends, and numpy arrays cannot be created
        // while the lock is released. Plain vectors can grow there, at the price of one copy
        // afterwards.
        std::vector<std::int64_t> at, found;
        const km::HeldCells cells = this->cells();
        {
            py::gil_scoped_release release;
            km::scaled_held_hits(cells, raw.data(), static_cast<std::size_t>(raw.shape(0)), fill, low, scale, at,
                                 found, sorted_from);
        }
        // The lock is held again here, and the final sizes are known. No hits gives two empty
        // arrays, not None.
        py::array_t<std::int64_t> at_out(static_cast<py::ssize_t>(at.size()));
        py::array_t<std::int64_t> found_out(static_cast<py::ssize_t>(found.size()));
        std::copy(at.begin(), at.end(), at_out.mutable_data());
        std::copy(found.begin(), found.end(), found_out.mutable_data());
        return py::make_tuple(at_out, found_out);
    }

    py::ssize_t size() const { return distinct_.shape(0); }
    // Answers from the filter itself and not from the flag given to the constructor, which is the
    // same test cells() uses.
    bool filtered() const { return !filter_.empty(); }

    // Builds the view the kernels read. It owns nothing: its pointers lead into the arrays and
    // members of this object and are valid as long as the object lives. The filter and the sample
    // are passed together or both as null, and a null pair means a search without them. The set
    // pointer that HeldSet fills in is left out here.
    km::HeldCells cells() const {
        return km::HeldCells{distinct_.data(), rows_.data(), static_cast<std::size_t>(distinct_.shape(0)),
                             filter_.empty() ? nullptr : &filter_, filter_.empty() ? nullptr : &sample_};
    }

private:
    // These two hold the memory that cells() points into. Their order is also the order of
    // conversion in the constructor, so a bad distinct is reported before a bad rows.
    Doubles distinct_;
    Int64s rows_;
    km::HeldFilter filter_;
    std::vector<double> sample_;
};

// Which values a number column's cells hold on the model scale, built from its raw numbers without a sort.
class HeldSet {
public:
    // raw is needed just for the build: set_ is made from it and no reference to the array is kept
    // as a member, unlike in HeldColumn.
    HeldSet(const py::object &raw_obj, double fill, double low, double scale) {
        const Doubles raw = kelvra::bindings::ensure_doubles(raw_obj, "raw");
        if (raw.ndim() != 1) throw py::value_error("raw must be a 1-D array.");
        const double *data = raw.data();
        const auto n = static_cast<std::size_t>(raw.shape(0));
        // Declared after raw on purpose of scope: locals are destroyed in reverse order, so the
        // lock is taken back first and raw drops its array reference under it. Swapping the two
        // would change a reference count without the lock.
        py::gil_scoped_release release;
        set_ = km::HeldSet(data, n, fill, low, scale);
    }

    // False makes the set unusable for a lookup. Python callers can test it beforehand, and
    // mapped_back below refuses such a set.
    bool complete() const { return set_.complete(); }
    std::size_t size() const { return set_.size(); }

    // Passes no values and no rows, only the set, so a lookup through this view can say whether a
    // value is held but not in which row. That is enough for mapped_back, which returns one bool
    // per column. The pointer leads into this object, which has to outlive the view.
    km::HeldCells cells() const { return km::HeldCells{nullptr, nullptr, 0, nullptr, nullptr, &set_}; }

private:
    km::HeldSet set_;
};

// The made number columns of x, looked up and mapped back in one pass each (see km::mapped_back).
py::array_t<bool> mapped_back(const py::object &columns_obj, const py::object &x_obj, const py::object &cols_obj,
                              const py::object &scale_obj, const py::object &offset_obj, const py::object &out_obj,
                              const py::object &sorted_from_obj) {
    // Everything that needs Python objects is converted and checked first, so the kernel call at
    // the end works on plain pointers and sizes that agree with each other.
    const StridedDoubles x = kelvra::bindings::ensure_strided_doubles(x_obj, "x");
    if (x.ndim() != 2) throw py::value_error("x must be a 2-D array.");
    const Int64s cols_given = kelvra::bindings::ensure_ints(cols_obj, "cols");
    if (cols_given.ndim() != 1) throw py::value_error("cols must be a 1-D array.");
    const auto n = static_cast<std::size_t>(x.shape(0)), k = static_cast<std::size_t>(cols_given.shape(0));
    std::vector<std::size_t> cols(k);
    for (std::size_t c = 0; c < k; ++c) {
        const std::int64_t col = cols_given.data()[c];
        // Tested while the index is still signed, since -1 cast to an unsigned size would become a
        // huge index. With three columns in x, 0 to 2 pass and 3 is refused. Repeats are allowed,
        // because each entry has its own row of out.
        if (col < 0 || col >= x.shape(1)) throw py::value_error("cols must lie in 0..x.shape[1]-1.");
        cols[c] = static_cast<std::size_t>(col);
    }
    // This test has to precede the borrow below, which wraps the object as a list without checking
    // its type.
    if (!py::isinstance<py::list>(columns_obj)) {
        throw py::value_error("columns must be a list of HeldColumn or complete HeldSet.");
    }
    const py::list columns = py::reinterpret_borrow<py::list>(columns_obj);
    if (static_cast<std::size_t>(py::len(columns)) != k) throw py::value_error("columns must hold one per entry of cols.");
    const Doubles scale = kelvra::bindings::ensure_doubles(scale_obj, "scale");
    const Doubles offset = kelvra::bindings::ensure_doubles(offset_obj, "offset");
    // The dimension tests stand first so that the short-circuit keeps shape(0) from being asked of
    // a 0-d array.
    if (scale.ndim() != 1 || offset.ndim() != 1 || static_cast<std::size_t>(scale.shape(0)) != k ||
        static_cast<std::size_t>(offset.shape(0)) != k) {
        throw py::value_error("scale and offset must hold one entry per entry of cols.");
    }
    // The result is written into the caller's own array, so a wrong type or layout has to be an
    // error: writing to a converted copy would lose it.
    py::array_t<double> out = kelvra::bindings::writable_doubles(out_obj, "out", 2);
    // out is laid out transposed to x: two columns read from an x of 1000 rows need an out of
    // shape (2, 1000). Each mapped column is then contiguous.
    if (static_cast<std::size_t>(out.shape(0)) != k || static_cast<std::size_t>(out.shape(1)) != n) {
        throw py::value_error("out must hold one row per entry of cols and one column per row of x.");
    }
    const std::size_t sorted_from = kelvra::bindings::count_arg(sorted_from_obj, "sorted_from");
    std::vector<km::HeldCells> cells;
    cells.reserve(k);
    // Collects the views in the order of cols, so cells[c], cols[c], scale[c] and offset[c]
    // describe the same column. HeldColumn and HeldSet may be mixed in one list.
    for (const py::handle column : columns) {
        if (py::isinstance<HeldColumn>(column)) {
            cells.push_back(column.cast<const HeldColumn &>().cells());
        } else if (py::isinstance<HeldSet>(column) && column.cast<const HeldSet &>().complete()) {
            cells.push_back(column.cast<const HeldSet &>().cells());
        } else {
            throw py::value_error("columns must be a list of HeldColumn or complete HeldSet.");
        }
    }
    const auto item = static_cast<py::ssize_t>(sizeof(double));
    // Byte strides become steps in doubles, as in rows_of. A row-major x of 5 columns has strides
    // 40 and 8, giving 5 and 1; a column-major x of 1000 rows gives 1 and 1000.
    const std::ptrdiff_t row_stride = x.strides(0) / item, col_stride = x.strides(1) / item;
    py::array_t<bool> held(static_cast<py::ssize_t>(k));
    {
        py::gil_scoped_release release;
        km::mapped_back(cells.data(), x.data(), n, row_stride, col_stride, cols.data(), k, scale.data(), offset.data(),
                        out.mutable_data(), held.mutable_data(), sorted_from);
    }
    return held;
}

// Number columns put on the model scale into the columns of a row-major matrix (see km::scaled_into).
void scaled_into(const py::object &out_obj, const py::object &cols_obj, const py::object &raw_obj,
                 const py::object &fill_obj, const py::object &low_obj, const py::object &scale_obj) {
    // As in mapped_back, the caller's array is changed in place, and nothing is returned. All
    // checks come before the kernel call, so a refused argument leaves out untouched.
    py::array_t<double> out = kelvra::bindings::writable_doubles(out_obj, "out", 2);
    const auto n_rows = static_cast<std::size_t>(out.shape(0)), n_cols = static_cast<std::size_t>(out.shape(1));
    const Int64s cols_given = kelvra::bindings::ensure_ints(cols_obj, "cols");
    if (cols_given.ndim() != 1) throw py::value_error("cols must be a 1-D array.");
    const auto k = static_cast<std::size_t>(cols_given.shape(0));
    std::vector<std::size_t> cols(k);
    for (std::size_t c = 0; c < k; ++c) {
        const std::int64_t col = cols_given.data()[c];
        // The sign is tested first, so the cast in the second half sees only non-negative numbers.
        if (col < 0 || static_cast<std::size_t>(col) >= n_cols) throw py::value_error("cols must lie in 0..out.shape[1]-1.");
        cols[c] = static_cast<std::size_t>(col);
    }
    if (!py::isinstance<py::list>(raw_obj)) throw py::value_error("raw must be a list of 1-D arrays.");
    const py::list raw_list = py::reinterpret_borrow<py::list>(raw_obj);
    if (static_cast<std::size_t>(py::len(raw_list)) != k) throw py::value_error("raw must hold one array per entry of cols.");
    // Keeps the converted arrays alive for the whole call. A conversion may create an array that
    // nothing else refers to, and raw below holds bare pointers into these arrays.
    std::vector<Doubles> raws;
    raws.reserve(k);
    std::vector<const double *> raw(k);
    for (std::size_t c = 0; c < k; ++c) {
        raws.push_back(kelvra::bindings::ensure_doubles(raw_list[c], "raw"));
        // The kernel gets a single row count for the whole matrix, so a shorter array would be
        // read past its end.
        if (raws.back().ndim() != 1 || static_cast<std::size_t>(raws.back().shape(0)) != n_rows) {
            throw py::value_error("raw must hold 1-D arrays of one value per row of out.");
        }
        raw[c] = raws.back().data();
    }
    const Doubles fill = kelvra::bindings::ensure_doubles(fill_obj, "fill");
    const Doubles low = kelvra::bindings::ensure_doubles(low_obj, "low");
    const Doubles scale = kelvra::bindings::ensure_doubles(scale_obj, "scale");
    // Loops over pointers, so that the three arrays share one check without being copied into the
    // list.
    for (const Doubles *given : {&fill, &low, &scale}) {
        if (given->ndim() != 1 || static_cast<std::size_t>(given->shape(0)) != k) {
            throw py::value_error("fill, low and scale must hold one entry per entry of cols.");
        }
    }
    double *data = out.mutable_data();
    // Lasts to the end of the function. As the last local declared it is destroyed first, so the
    // lock is back before the arrays above release their references.
    py::gil_scoped_release release;
    km::scaled_into(data, n_rows, n_cols, cols.data(), k, raw.data(), fill.data(), low.data(), scale.data());
}

// A category column's made values read as its codes, and how many read as each (see km::read_codes).
py::tuple read_codes(const py::object &values_obj, const py::object &n_codes_obj) {
    const StridedDoubles values = kelvra::bindings::ensure_strided_doubles(values_obj, "values");
    if (values.ndim() != 1) throw py::value_error("values must be a 1-D array.");
    const std::int64_t n_codes = kelvra::bindings::int_arg(n_codes_obj, "n_codes");
    // Zero is refused here although rows_of accepts it, because codes are clipped to 0..n_codes-1
    // and that range is empty for 0. With 3 categories the values 1.6, 7, -4 and NaN read as 2, 2,
    // 0 and 0, and the counts are 2, 0, 2.
    if (n_codes < 1) throw py::value_error("n_codes must be the number of categories (at least 1).");
    const auto n = values.shape(0);
    // codes has one entry per value, counts one per category, whether or not it occurs. Both are
    // uninitialised and are filled by the kernel.
    py::array_t<std::int64_t> codes(n), counts(static_cast<py::ssize_t>(n_codes));
    const std::ptrdiff_t stride = values.strides(0) / static_cast<py::ssize_t>(sizeof(double));
    {
        std::int64_t *codes_data = codes.mutable_data(), *counts_data = counts.mutable_data();
        py::gil_scoped_release release;
        km::read_codes(values.data(), static_cast<std::size_t>(n), stride, n_codes, codes_data, counts_data);
    }
    return py::make_tuple(codes, counts);
}

}  // namespace

KELVRA_AREA(made_cells, "The cell of a column holding each made model-scale value, by filter and sorted search.") {
    // Registering the two classes is also what lets the isinstance tests in mapped_back recognise
    // their objects.
    py::class_<HeldColumn>(m, "HeldColumn",
                           R"doc(A column's cells on the model scale, kept for any number of lookups.

Parameters
----------
distinct : 1-D array
    The column's distinct values ascending, without NaN or -0.0.
rows : 1-D integer array
    The row of the first cell holding each.
filtered : bool
    Whether a bit filter of the values rules out values held by no cell
    before they are searched, and a sample of them narrows each search to
    one block of the column (worth it for long columns).
)doc")
        .def(py::init<const py::object &, const py::object &, const py::object &>(), py::arg("distinct"),
             py::arg("rows"), py::arg("filtered"))
        .def("rows_of_scaled", &HeldColumn::rows_of_scaled, py::arg("raw"), py::arg("fill"), py::arg("low"),
             py::arg("scale"), py::arg("sorted_from") = 4096,
             R"doc(``rows_of`` of a number column's raw values put on the model scale on the way:
``((NaN -> fill) - low) / scale``, each step rounded as numpy rounds it; one pass over ``raw`` (1-D float64).)doc")
        .def("hits_of_scaled", &HeldColumn::hits_of_scaled, py::arg("raw"), py::arg("fill"), py::arg("low"),
             py::arg("scale"), py::arg("sorted_from") = 4096,
             R"doc(``rows_of_scaled`` told by its hits: (the positions of the raw values a cell holds, in order; the
row found for each).)doc")
        .def("rows_of", &HeldColumn::rows_of, py::arg("values"), py::arg("n_codes") = 0,
             py::arg("sorted_from") = 4096,
             R"doc(The row of the cell holding each value (-1: none), one pass over the values.

Parameters
----------
values : 1-D array (any stride)
    Made model-scale values; -0.0 is 0.0, NaN matches nothing.
n_codes : int, default 0
    0 for numbers; else the column's number of categories, and each value is
    read as numpy's ``clip(rint(nan_to_num(v)), 0, n_codes - 1)``.
sorted_from : int, default 4096
    Values searched (those the filter lets through) from which they are
    searched in sorted order, when the column holds as many distinct values.
)doc")
        .def_property_readonly("size", &HeldColumn::size)
        .def_property_readonly("filtered", &HeldColumn::filtered);

    // Offers no lookup of its own to Python; an instance is useful as an entry of the columns list
    // of mapped_back.
    py::class_<HeldSet>(m, "HeldSet",
                        R"doc(Which values a number column's cells hold on the model scale (not by which row), for
``mapped_back``: built from the raw numbers in a few passes, without sorting them.

Parameters
----------
raw : 1-D float64 array
    The column's numbers, NaN where missing.
fill, low, scale : float
    The codec's arithmetic: a cell's value is ``(np.where(np.isnan(raw), fill, raw) - low) / scale``, each step
    rounded as numpy rounds it, -0.0 read as 0.0.
)doc")
        .def(py::init<const py::object &, double, double, double>(), py::arg("raw"), py::arg("fill"), py::arg("low"),
             py::arg("scale"))
        .def_property_readonly("complete", &HeldSet::complete,
                               "False when some cell's value is NaN on the model scale: the set is not to be used.")
        .def_property_readonly("size", &HeldSet::size, "The number of distinct values held.");

    // The argument names are matched to the C++ parameters by position, so a change of order has
    // to be made in both places.
    m.def("scaled_into", &scaled_into, py::arg("out"), py::arg("cols"), py::arg("raw"), py::arg("fill"),
          py::arg("low"), py::arg("scale"),
          R"doc(Number columns put on the model scale into columns of a matrix, a tile of its rows at a time.

Parameters
----------
out : 2-D float64 C-contiguous writeable array
    Column cols[c] receives ``(np.where(np.isnan(raw[c]), fill[c], raw[c]) - low[c]) / scale[c]``, each step
    rounded as numpy rounds it; its other columns are left as they are.
cols : 1-D integer array
    The columns of out written.
raw : list of 1-D arrays
    One per entry of cols, one value per row of out.
fill, low, scale : 1-D arrays
    One entry per entry of cols.
)doc");
    m.def("read_codes", &read_codes, py::arg("values"), py::arg("n_codes"),
          R"doc(Made values of a category column read as its codes, as ``HeldColumn.rows_of`` reads them.

Parameters
----------
values : 1-D array (any stride)
    Made model-scale values.
n_codes : int
    The column's number of categories (at least 1).

Returns
-------
(codes, counts): each value's code, numpy's ``clip(rint(nan_to_num(v)), 0, n_codes - 1)`` as int64; and the
count of values read as each code (n_codes of them).
)doc");
    // The default of sorted_from is repeated in each binding that takes it and has to be changed
    // in all of them together.
    m.def("mapped_back", &mapped_back, py::arg("columns"), py::arg("x"), py::arg("cols"), py::arg("scale"),
          py::arg("offset"), py::arg("out"), py::arg("sorted_from") = 4096,
          R"doc(Made number columns looked up and mapped back to the data's units, one pass over each.

Parameters
----------
columns : list of HeldColumn or HeldSet
    The cells of each column read, one per entry of cols (a HeldSet only tells whether some value is held).
x : 2-D array (any strides)
    Made model-scale values; the columns cols are read.
cols : 1-D integer array
    The columns of x read, in the order of columns.
scale, offset : 1-D arrays
    Per entry of cols: out = x * scale + offset, each step rounded.
out : 2-D float64 C-contiguous writeable array
    Row k receives column cols[k] of x mapped back (its transpose is the columns).
sorted_from : int, default 4096
    As for ``HeldColumn.rows_of``.

Returns
-------
1-D bool array: whether a cell holds some value of each column (``rows_of`` then gives which).
)doc");
}

}  // namespace kelvra_glue_made_cells
