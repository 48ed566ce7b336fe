// Reading columns, grouping rows and building result tables.
#include <cmath>

#include "running/processor/processor.hpp"

namespace processor {

using namespace qn;

// Turns data frame columns into typed buffers that can be read row by row, numbers the rows by
// their distinct values, and packs finished lists back into pandas objects. A caller builds a
// Column, hands it to group_rows for group numbers and keys, computes per group, then passes lists
// through typed_series, inferred_series or labels to make_frame. The pandas and numpy objects used
// on the way come from the shared `st`, so it must be filled before these functions run.
State st;

// ---------------------------------------------------------------- columns

namespace {

// hot: is_missing, Column's reads, group_rows and as_double run for every
// cell of the columns a function reads (bench/processor.py: the score
// functions over 100,000 rows), so they stay on the C API.
// Whether pandas counts `o` as missing; common values are told apart here,
// anything else is asked of pandas.
bool is_missing(PyObject* o) {
    if (o == Py_None) return true;
    if (PyFloat_Check(o)) return std::isnan(PyFloat_AS_DOUBLE(o));
    // These types are settled before pandas is asked: isna on a list would answer with an array of
    // flags, not one flag.
    if (PyUnicode_Check(o) || PyLong_Check(o) || PyList_Check(o) || PyTuple_Check(o) || PyDict_Check(o)) return false;
    if (o == st.NA.ptr() || o == st.NaT.ptr()) return true;
    nb::object held = nb::borrow(o);
    nb::object r = call(st.isna, held);
    if (PyBool_Check(r.ptr())) return r.ptr() == Py_True;
    // A container (a numpy array, say) gets one flag per item: it is a
    // value, not a missing one. numpy's scalar bool has no dimension.
    if (!hasattr(r, QN_STR("ndim"))) return false;
    nb::object ndim = getattr(r, QN_STR("ndim"));
    // Zero dimensions means one flag, so its truth is the answer; an array of one or more
    // dimensions counts as present even if all its items are NaN.
    return compare(ndim, st.zero, Py_EQ) && truthy(r);
}

}  // namespace

// Picks the storage kind from the numpy type code and item size together, because "l" is 4 bytes
// on some platforms and 8 on others. Types without a direct reader, such as float32 or int32, are
// converted to an object array and read as Python values.
Column::Column(nb::handle df, nb::handle key) {
    nb::object series = df[key];
    nb::object array = series.attr("to_numpy")();
    nb::object dtype = array.attr("dtype");
    std::string code = qn::str(dtype.attr("char"));
    Py_ssize_t itemsize = nb::cast<Py_ssize_t>(dtype.attr("itemsize"));
    if (code == "d" && itemsize == 8) kind_ = Kind::Float;
    else if ((code == "l" || code == "q") && itemsize == 8) kind_ = Kind::Int;
    else if (code == "?" && itemsize == 1) kind_ = Kind::Bool;
    else if (code != "O") array = series.attr("to_numpy")("dtype"_a = st.object);
    // Strides are requested because a frame's column can be a non-contiguous slice of a larger
    // block. No writable buffer is asked for, so read-only arrays are accepted.
    check(PyObject_GetBuffer(array.ptr(), &view_, PyBUF_STRIDES | PyBUF_FORMAT));
    viewed_ = true;
    array_ = array;
    // A label that occurs twice in the frame selects a frame instead of a series, which gives two
    // dimensions and ends here.
    if (view_.ndim != 1) raise(PyExc_TypeError, "a table column must be one-dimensional");
    n_ = view_.shape[0];
}

// The old buffer is released before its view is overwritten, and the source is marked as not
// viewed so that the buffer is released only once. Without the self-check, assigning a column to
// itself would drop its own buffer.
Column& Column::operator=(Column&& o) noexcept {
    if (this != &o) {
        release();
        kind_ = o.kind_;
        array_ = std::move(o.array_);
        view_ = o.view_;
        viewed_ = o.viewed_;
        n_ = o.n_;
        o.viewed_ = false;
        o.n_ = 0;
    }
    return *this;
}

// Clearing the flag makes a second call do nothing.
void Column::release() {
    if (viewed_) PyBuffer_Release(&view_);
    viewed_ = false;
}

bool Column::missing(Py_ssize_t r) const {
    switch (kind_) {
    case Kind::Float: return std::isnan(*reinterpret_cast<const double*>(at(r)));
    case Kind::Int:
    case Kind::Bool: return false;
    case Kind::Object: break;
    }
    nb::object v = value(r);
    return is_missing(v.ptr());
}

nb::object Column::value(Py_ssize_t r) const {
    switch (kind_) {
    case Kind::Float: return check(PyFloat_FromDouble(*reinterpret_cast<const double*>(at(r))));
    case Kind::Int: return int_(*reinterpret_cast<const int64_t*>(at(r)));
    case Kind::Bool: return nb::borrow(*reinterpret_cast<const bool*>(at(r)) ? Py_True : Py_False);
    case Kind::Object: break;
    }
    return nb::borrow(*reinterpret_cast<PyObject* const*>(at(r)));
}

// Gives the cell as a double only when that is exact; on false the caller must compare the Python
// values instead. Integers stop at 2^53 because 2^53 + 1 would round to 2^53 and the two would
// compare equal.
bool Column::number(Py_ssize_t r, double& d) const {
    constexpr int64_t kExact = int64_t(1) << 53;
    switch (kind_) {
    case Kind::Float: d = *reinterpret_cast<const double*>(at(r)); return true;
    case Kind::Int: {
        int64_t v = *reinterpret_cast<const int64_t*>(at(r));
        if (v > kExact || v < -kExact) return false;
        d = (double)v;
        return true;
    }
    case Kind::Bool: return false;
    case Kind::Object: break;
    }
    nb::object v = value(r);
    return as_double(v.ptr(), d);
}

// Under copy-on-write a shallow copy is enough, since pandas separates the data at the first
// write; otherwise the default deep copy keeps the caller's frame unchanged.
nb::object table_copy(nb::handle df) {
    if (!st.copy_on_write) return df.attr("copy")();
    return df.attr("copy")("deep"_a = false);
}

nb::object numpy_empty(Py_ssize_t n, nb::handle dtype) { return st.np_empty(n, dtype); }

bool has_column(nb::handle df, const char* key) { return contains(df.attr("columns"), nb::str(key)); }

// Numbers groups in order of first appearance through a dict from value to number. Values a, b, a,
// None give of_row 0, 1, 0, -1 and keys a, b. Dict equality decides what belongs together, so 1
// and 1.0 in an object column share a group under the first one met. A value that occurs only in
// skipped rows gets no key.
Grouping group_rows(const Column& c, const std::vector<uint8_t>* skip) {
    Grouping g;
    Py_ssize_t n = c.size();
    g.of_row.assign((size_t)n, -1);
    nb::dict ids;
    for (Py_ssize_t r = 0; r < n; ++r) {
        if (skip && (*skip)[(size_t)r]) continue;
        nb::object v = c.value(r);
        // An object cell is tested on the value already fetched, which saves reading it a second
        // time.
        if (c.objects() ? is_missing(v.ptr()) : c.missing(r)) continue;
        PyObject* id = PyDict_GetItemWithError(ids.ptr(), v.ptr());
        if (id) {
            g.of_row[(size_t)r] = PyLong_AsSsize_t(id);
            continue;
        }
        // A null result means either a new key or a failed lookup, such as an unhashable value;
        // only the error flag tells them apart.
        if (PyErr_Occurred()) throw_error();
        Py_ssize_t next = (Py_ssize_t)g.keys.size();
        check(PyDict_SetItem(ids.ptr(), v.ptr(), int_(next).ptr()));
        g.keys.push_back(v);
        g.of_row[(size_t)r] = next;
    }
    return g;
}

std::vector<uint8_t> ungrouped(const Grouping& g) {
    std::vector<uint8_t> out(g.of_row.size());
    for (size_t r = 0; r < out.size(); ++r) out[r] = g.of_row[r] < 0;
    return out;
}

// ---------------------------------------------------------------- numbers

bool as_double(PyObject* o, double& d) {
    if (PyFloat_Check(o)) {
        d = PyFloat_AS_DOUBLE(o);
        return true;
    }
    long long v;
    constexpr long long kExact = 1LL << 53;
    if (small_int(o, v) && v <= kExact && v >= -kExact) {
        d = (double)v;
        return true;
    }
    return false;
}

// Python's own comparison takes over when either side has no exact double, so large integers are
// not rounded before they are compared.
bool equal(PyObject* a, PyObject* b) {
    double x, y;
    if (as_double(a, x) && as_double(b, y)) return x == y;
    return compare(a, b, Py_EQ);
}

// ---------------------------------------------------------------- results

namespace {

bool is_text_dtype(nb::handle o) { return nb::isinstance(o.attr("dtype"), st.StringDtype); }

}  // namespace

// Lets pandas choose the dtype, but rebuilds the series as object when it chose its string dtype,
// so text columns have the same dtype whatever pandas infers by default.
nb::object inferred_series(nb::handle list) {
    nb::object s = st.Series(list);
    return is_text_dtype(s) ? st.Series(list, "dtype"_a = st.object) : s;
}

nb::object typed_series(nb::handle list, nb::handle dtype) { return st.Series(list, "dtype"_a = dtype); }

nb::object labels(nb::handle list) {
    nb::object index = st.Index(list);
    return is_text_dtype(index) ? st.Index(list, "dtype"_a = st.object) : index;
}

// hot: multi_labels and float_list fill a list item by item over every row
// of a result (bench/processor.py: parse_scenario's 10,000 rows, the scores'
// 100,000), so their loops stay on the C API.

nb::object multi_labels(nb::handle rows, std::initializer_list<const char*> names) {
    Py_ssize_t n = length(rows);
    std::vector<nb::object> levels;
    for (size_t l = 0; l < names.size(); ++l) levels.push_back(check(PyList_New(n)));
    for (Py_ssize_t r = 0; r < n; ++r) {
        nb::object row = getitem(rows, r);
        // PyList_SET_ITEM takes over the reference, hence the release.
        for (size_t l = 0; l < names.size(); ++l)
            PyList_SET_ITEM(levels[l].ptr(), r, getitem(row, (Py_ssize_t)l).release().ptr());
    }
    nb::list arrays, level_names;
    size_t l = 0;
    for (const char* name : names) {
        arrays.append(labels(levels[l++]));
        level_names.append(name ? nb::object(nb::str(name)) : nb::none());
    }
    return st.MultiIndex.attr("from_arrays")(arrays, "names"_a = level_names);
}

nb::object make_frame(const std::vector<nb::object>& data, nb::handle columns, nb::handle index) {
    nb::dict by_position;
    // Columns are keyed by position first and named afterwards, so equal names cannot overwrite
    // each other in the dict.
    for (size_t j = 0; j < data.size(); ++j) by_position[nb::int_(j)] = data[j];
    nb::object df = st.DataFrame(by_position);
    df.attr("columns") = columns;
    // Assigning the index relabels the rows by position without aligning them; an invalid handle
    // keeps the default numbering.
    if (index.is_valid()) df.attr("index") = index;
    return df;
}

nb::object float_list(const std::vector<double>& values) {
    nb::object list = check(PyList_New((Py_ssize_t)values.size()));
    for (size_t i = 0; i < values.size(); ++i)
        PyList_SET_ITEM(list.ptr(), (Py_ssize_t)i, check(PyFloat_FromDouble(values[i])).release().ptr());
    return list;
}

}  // namespace processor
