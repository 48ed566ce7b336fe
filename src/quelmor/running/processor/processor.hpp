// quelmor.running.processor: result processing of experiments. Shared parts
// of its sources: the objects the module keeps, reading table columns, and
// grouping and building the result tables.
//
// Tables come in and go out as pandas DataFrames; the work over their rows
// runs here, over each column read in place from its numpy array. Rows are
// grouped by value in one pass through a dict, in order of first
// appearance, which is what selecting rows per distinct value with an
// equality mask gives, in linear time. Results are built column by column
// and handed to pandas once.
#pragma once

#include <cstdint>
#include <vector>

#include "qn.hpp"
#include "qn_call.hpp"
#include "qn_pyobj.hpp"

namespace processor {

namespace nb = nanobind;

struct State {
    nb::handle Series, DataFrame, Index, MultiIndex, StringDtype;
    nb::handle Path, ParsingInfo;
    nb::handle relpath, commonpath, abspath, fspath;
    nb::handle isnan;         // numpy.isnan
    nb::handle isna, NA, NaT; // pandas' missing values
    nb::handle nan, inf;      // float('nan'), float('inf')
    nb::handle zero;          // 0
    nb::handle float64, int64, object;  // numpy dtypes
    nb::handle np_empty;
    bool copy_on_write;
};
extern State st;

// The processor module's names, read when the call is made (so a replaced
// function is the one called, as for a module-level name).
extern qn::Globals global;

// One column of a table, read in place from its numpy array (float64,
// int64 and bool columns as numbers, anything else as objects), with
// pandas' notion of a missing value (None, NaN, NA, NaT). Columns are read
// in one pass each: on big tables the cost is that of touching each value.
class Column {
public:
    Column() = default;
    // df[key]: the lookup's KeyError passes through.
    Column(nb::handle df, nb::handle key);
    Column(nb::handle df, const char* key) : Column(df, nb::str(key)) {}
    Column(Column&& o) noexcept { *this = std::move(o); }
    Column& operator=(Column&& o) noexcept;
    Column(const Column&) = delete;
    Column& operator=(const Column&) = delete;
    ~Column() { release(); }

    Py_ssize_t size() const { return n_; }
    bool missing(Py_ssize_t r) const;
    // The value at row r (a new reference, held while it is used: the
    // array may be changed by code that comparisons call).
    nb::object value(Py_ssize_t r) const;
    // The value at row r as a double, when it is a float or an int that a
    // double holds exactly.
    bool number(Py_ssize_t r, double& d) const;
    // float64, int64 and object columns, and the raw numbers.
    bool objects() const { return kind_ == Kind::Object; }
    bool floats() const { return kind_ == Kind::Float; }
    bool ints() const { return kind_ == Kind::Int; }
    double float_at(Py_ssize_t r) const { return *reinterpret_cast<const double*>(at(r)); }
    int64_t int_at(Py_ssize_t r) const { return *reinterpret_cast<const int64_t*>(at(r)); }

private:
    enum class Kind { Object, Float, Int, Bool };
    const char* at(Py_ssize_t r) const { return static_cast<const char*>(view_.buf) + r * view_.strides[0]; }
    void release();

    Kind kind_ = Kind::Object;
    nb::object array_;
    Py_buffer view_{};
    bool viewed_ = false;
    Py_ssize_t n_ = 0;
};

// A copy of a table to add a column to, leaving the caller's table as it
// is. Under copy-on-write (pandas 3) a shallow copy is that copy: neither
// table sees writes to the other, and no value is copied.
nb::object table_copy(nb::handle df);

// A new numpy array of n items of `dtype` (float64 or int64), written
// through `fill(pointer)`.
template <class T, class F>
nb::object numpy_array(Py_ssize_t n, nb::handle dtype, F&& fill);
nb::object numpy_empty(Py_ssize_t n, nb::handle dtype);

// `key in df.columns`.
bool has_column(nb::handle df, const char* key);

// Rows grouped by equal values, in order of first appearance; a row whose
// value is missing (or that `skip` marks) belongs to no group (-1).
struct Grouping {
    std::vector<Py_ssize_t> of_row;
    std::vector<nb::object> keys;  // each group's first value
};
Grouping group_rows(const Column& c, const std::vector<uint8_t>* skip = nullptr);
// The rows that belong to no group.
std::vector<uint8_t> ungrouped(const Grouping& g);

// Numbers: a float, or an int that a double holds exactly (bool excluded).
bool as_double(PyObject* o, double& d);
// a == b, as Python compares them.
bool equal(PyObject* a, PyObject* b);

// ---------------------------------------------------------------- results

// pandas infers text as its `str` dtype; these tables keep text as objects
// (with None and NaN as given), as the documented result tables have it.
nb::object inferred_series(nb::handle list);
nb::object typed_series(nb::handle list, nb::handle dtype);
nb::object labels(nb::handle list);
// The MultiIndex of the tuples in `rows`, one level per name (nullptr: an
// unnamed level).
nb::object multi_labels(nb::handle rows, std::initializer_list<const char*> names);
// The DataFrame of the columns (Series of equal length) under `columns`
// (an Index), rows labelled by `index` (an invalid handle keeps 0, 1, ...).
nb::object make_frame(const std::vector<nb::object>& data, nb::handle columns, nb::handle index);

nb::object float_list(const std::vector<double>& values);

template <class T, class F>
nb::object numpy_array(Py_ssize_t n, nb::handle dtype, F&& fill) {
    nb::object array = numpy_empty(n, dtype);
    Py_buffer view;
    qn::check(PyObject_GetBuffer(array.ptr(), &view, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS));
    try {
        fill(static_cast<T*>(view.buf));
    } catch (...) {
        PyBuffer_Release(&view);
        throw;
    }
    PyBuffer_Release(&view);
    return array;
}

void def_logs(nb::handle m);
void def_scores_head(nb::handle m);
void def_verify(nb::handle m);
void def_scores_tail(nb::handle m);

}  // namespace processor
