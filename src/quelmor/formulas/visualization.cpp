// quelmor.formulas.visualization: clauses printed one a line, with the
// literals of chosen sets in colour (termcolor).
#include <string>
#include <vector>

#include "qn.hpp"
#include "qn_call.hpp"
#include "qn_pyobj.hpp"

namespace nb = nanobind;
using namespace qn;

namespace visualization {

// The module's globals: colored, COLORS and HIGHLIGHTS are looked up there
// at each call, as the module-level names of a Python module would be.
Globals global;

[[noreturn]] void value_error(const std::string& msg) { raise(PyExc_ValueError, msg); }

// Python's `in`, so the meaning follows the container: substring for a str, key for a dict, equal
// element for a list or tuple. A result of -1 means an exception is pending, which is rethrown
// instead of being read as absent.
bool contains(nb::handle container, nb::handle item) {
    int r = PySequence_Contains(container.ptr(), item.ptr());
    if (r < 0) throw_error();
    return r == 1;
}

// A substring test, not a prefix test, so "light_" is found in "on_light_red" as well as in
// "light_red".
bool has_text(nb::handle name, const char* part) { return contains(name, nb::str(part)); }

bool list_or_tuple(nb::handle o) { return PyList_Check(o.ptr()) || PyTuple_Check(o.ptr()); }

// Iterating a mapping yields its keys, so this is a new list of them in the mapping's own order,
// unaffected by later deletions.
nb::object keys(nb::handle mapping) { return check(PySequence_List(mapping.ptr())); }

// Deletes every name holding "light_" or "dark_" from the mapping, walking a
// copy of it.
void remove_light_variants(nb::handle d) {
    nb::object names = keys(call_method(d, QN_STR("copy")));
    for (nb::handle k : nb::borrow<nb::list>(names))
        if (has_text(k, "light_") || has_text(k, "dark_")) check(PyObject_DelItem(d.ptr(), k.ptr()));
}

// With COLORS grey, red, cyan and HIGHLIGHTS on_grey, on_red, on_white the result is (red,
// on_grey), (cyan, on_grey), (grey, on_white), (red, on_white), (grey, on_red). The order matters:
// the i-th set of literals gets the i-th pair.
nb::object get_color_tuples_to_consider() {
    // Names are deleted below, so this works on copies; check_pair still accepts the deleted names
    // from a caller because it looks in the full tables.
    nb::object colors = call_method(global("COLORS"), QN_STR("copy"));
    nb::object highlights = call_method(global("HIGHLIGHTS"), QN_STR("copy"));
    // Tested first because deleting a missing key raises KeyError.
    if (contains(colors, nb::str("black"))) check(PyObject_DelItem(colors.ptr(), nb::str("black").ptr()));
    if (contains(highlights, nb::str("on_black"))) check(PyObject_DelItem(highlights.ptr(), nb::str("on_black").ptr()));
    remove_light_variants(colors);
    remove_light_variants(highlights);
    nb::list out;
    nb::object color_names = keys(colors), highlight_names = keys(highlights);
    for (nb::handle c : nb::borrow<nb::list>(color_names))
        if (!has_text(c, "grey")) out.append(nb::make_tuple(c, nb::str("on_grey")));
    for (nb::handle c : nb::borrow<nb::list>(color_names))
        if (!has_text(c, "white") && !has_text(c, "cyan")) out.append(nb::make_tuple(c, nb::str("on_white")));
    // Grey text on on_grey would not be readable, and (grey, on_white) already comes from the loop
    // above when COLORS has grey.
    for (nb::handle h : nb::borrow<nb::list>(highlight_names))
        if (!has_text(h, "grey") && !has_text(h, "white")) out.append(nb::make_tuple(nb::str("grey"), h));
    return out;
}

// Checks 4 to 9 on one colour pair.
void check_pair(nb::handle pair) {
    // The type is tested before the length, since a two-character string also has length 2 and
    // string items.
    if (!list_or_tuple(pair)) value_error("colors must be a list of tuples");
    if (length(pair) != 2) value_error("colors must be a list of tuples of length 2");
    nb::object color = check(PySequence_GetItem(pair.ptr(), 0));
    nb::object highlight = check(PySequence_GetItem(pair.ptr(), 1));
    if (!PyUnicode_Check(color.ptr()) || !PyUnicode_Check(highlight.ptr()))
        value_error("colors must be a list of tuples of strings");
    if (!contains(global("COLORS"), color)) value_error("Invalid color: " + qn::str(color));
    if (!contains(global("HIGHLIGHTS"), highlight)) value_error("Invalid color highlight: " + qn::str(highlight));
}

// Arguments are validated before the first line is printed, so a bad colour or set raises with no
// output. The clauses are read lazily, so an error in one of them comes after the earlier ones
// were printed.
void print_clauses_color(nb::handle sets_of_literals, nb::handle clauses, nb::handle colors_arg,
                         nb::handle filter_clauses) {
    nb::object colors = nb::borrow(colors_arg);
    // True while the pairs still have to go through check_pair; only the single-name branch clears
    // it.
    bool checked_pairs = true;
    if (colors.is_none()) {
        colors = get_color_tuples_to_consider();
        if (length(sets_of_literals) > length(colors))
            value_error("Not enough colors by default, specify a single color or a list of colors");
    } else if (PyUnicode_Check(colors.ptr())) {
        Py_ssize_t n = length(sets_of_literals);
        nb::list pairs;
        // One pair per set, so the count fits by construction: "red" with two sets gives (red,
        // on_grey) twice.
        for (Py_ssize_t i = 0; i < n; ++i) pairs.append(nb::make_tuple(colors, nb::str("on_grey")));
        colors = pairs;
        checked_pairs = false;
    }
    if (checked_pairs) {
        if (!list_or_tuple(colors)) value_error("colors must be a string, list or tuple");
        // Surplus pairs are allowed and go unused, but they are validated below like the others.
        if (length(sets_of_literals) > length(colors)) value_error("Not enough colors for the given literals");
        // Each pair is held while its names are looked up (a str subclass
        // may run code that changes the list).
        for_each(colors, [](nb::handle pair) { check_pair(pair); });
    }
    if (!list_or_tuple(sets_of_literals)) value_error("sets_of_literals must be a list or tuple");
    // A snapshot: the literals' own comparisons run while the sets are
    // searched, and may change the caller's lists.
    nb::object sets = check(PySequence_Tuple(sets_of_literals.ptr()));
    // The snapshot fixes which sets there are and how many, so n_sets can index both sets and
    // pairs. The inner lists are still the caller's own objects.
    Py_ssize_t n_sets = PySequence_Fast_GET_SIZE(sets.ptr());
    for (Py_ssize_t i = 0; i < n_sets; ++i) {
        nb::handle set(PySequence_Fast_GET_ITEM(sets.ptr(), i));
        if (!list_or_tuple(set)) value_error("sets_of_literals must be a list of lists or tuples");
        nb::object items = check(PySequence_Fast(set.ptr(), ""));
        // PyLong_Check accepts subclasses of int too, so True and False pass.
        for (Py_ssize_t j = 0; j < PySequence_Fast_GET_SIZE(items.ptr()); ++j)
            if (!PyLong_Check(PySequence_Fast_GET_ITEM(items.ptr(), j)))
                value_error("sets_of_literals must be a list of lists of integers");
    }

    // Each set with its pair: (colour name, highlight name).
    std::vector<std::pair<nb::object, nb::object>> pairs;
    for (Py_ssize_t i = 0; i < n_sets; ++i) {
        // If Python code run by the checks shortened the list, this raises IndexError instead of
        // reading past its end.
        nb::object pair = check(PySequence_GetItem(colors.ptr(), i));
        pairs.emplace_back(check(PySequence_GetItem(pair.ptr(), 0)), check(PySequence_GetItem(pair.ptr(), 1)));
    }
    nb::object attrs_bold = nb::str("bold");
    nb::object it = check(PyObject_GetIter(clauses.ptr()));
    // PyIter_Next returns null both at the end and on an error; the PyErr_Occurred test after the
    // loop tells them apart.
    while (PyObject* raw = PyIter_Next(it.ptr())) {
        nb::object clause = nb::steal(raw);
        nb::list texts;
        bool coloured = false;
        nb::object lits = check(PyObject_GetIter(clause.ptr()));
        while (PyObject* l = PyIter_Next(lits.ptr())) {
            nb::object lit = nb::steal(l);
            nb::object shown = check(PyObject_Str(lit.ptr()));
            for (Py_ssize_t i = 0; i < n_sets; ++i) {
                // The sign counts: with the sets [1, -2] and [2], the clause [-2, 2, 5] shows -2
                // in the first pair, 2 in the second and 5 plain.
                if (!contains(PySequence_Fast_GET_ITEM(sets.ptr(), i), lit)) continue;  // the first set holding it
                nb::list attrs;
                attrs.append(attrs_bold);
                nb::dict kw;
                kw["color"] = pairs[(size_t)i].first;
                kw["on_color"] = pairs[(size_t)i].second;
                kw["attrs"] = attrs;
                nb::object args = nb::make_tuple(shown);
                shown = check(PyObject_Call(global("colored").ptr(), args.ptr(), kw.ptr()));
                // Records membership in a set, whatever text colored returned, so the filter below
                // does not depend on colour codes being present.
                coloured = true;
                break;
            }
            texts.append(shown);
        }
        // Must come before the join, or a clause whose iteration failed would be printed cut short
        // with the exception still pending.
        if (PyErr_Occurred()) throw_error();
        // With the filter on and no sets, nothing is printed; with it off, an empty clause prints
        // as [].
        if (!coloured && truthy(filter_clauses)) continue;
        nb::object joined = check(PyUnicode_Join(nb::str(", ").ptr(), texts.ptr()));
        print(check(PyUnicode_FromFormat("[%U]", joined.ptr())));
    }
    if (PyErr_Occurred()) throw_error();
    // Prints no characters: it only flushes what the calls above left buffered.
    print(nb::str(""), nb::arg("end") = nb::str(""), nb::arg("flush") = true);
}

}  // namespace visualization

NB_MODULE(visualization, m) {
    using namespace visualization;
    m.doc() = "Clauses printed one a line, with the literals of chosen sets in colour.";
    nb::object termcolor = import("termcolor");
    for (const char* n : {"colored", "COLORS", "HIGHLIGHTS"}) m.attr(n) = termcolor.attr(n);
    // The functions resolve colored, COLORS and HIGHLIGHTS through this module object, so it has
    // to be set before any of them is called.
    visualization::global.module = m;

    def_function(m, {"get_color_tuples_to_consider", "", "The default (colour, highlight) pairs, in order."},
                 get_color_tuples_to_consider);
    def_function(m, {"print_clauses_color", "sets_of_literals, clauses, colors=None, filter_clauses=True",
                     "Prints each clause on its own line with the literals of the i-th set in the i-th colour pair; "
                     "with filter_clauses, only the clauses holding such a literal."},
                 print_clauses_color);
}
