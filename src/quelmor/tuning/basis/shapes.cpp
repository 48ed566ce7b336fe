// The plain-data shapes the tuning side exchanges: the separator of flat
// names, the Condition record of constraints trees, the reserved names, and
// the test that tells a terminal params description from a group.
#include "tuning/basis/basis.hpp"

namespace basis {

using namespace qn;

nb::object option_key(long long i) { return check(PyUnicode_FromFormat("option%lld", i)); }

nb::object equal_fields(nb::handle self, nb::handle o, nb::handle cls, std::initializer_list<PyObject*> names) {
    if (!is_instance(o, cls)) return nb::borrow(Py_False);
    nb::object r = nb::borrow(Py_True);
    for (PyObject* name : names) {
        r = check(PyObject_RichCompare(getattr(self, name).ptr(), getattr(o, name).ptr(), Py_EQ));
        if (!truthy(r)) break;
    }
    return r;
}

void bind_constants(nb::handle m) {
    nb::str separator(":SEP:");
    m.attr("NAMESPACE_SEPARATOR") = separator;
    st.SEPARATOR = separator.release();
    st.Condition = namedtuple(m, "Condition", {"child", "param", "value"}).release();
    nb::object reserved = check(PySet_New(nullptr));
    check(PySet_Add(reserved.ptr(), nb::str("type").ptr()));
    check(PySet_Add(reserved.ptr(), nb::str("choice").ptr()));
    m.attr("RESERVERD_WORDS") = reserved;
    st.RESERVERD_WORDS = reserved.release();
}

// A dict counts as a terminal params description when it has exactly the
// keys "type", "domain" and "default", a str type and a list or tuple domain.
bool check_if_terminal(nb::handle d) {
    if (length(d) != 3) return false;
    for (PyObject* key : {QN_STR("type"), QN_STR("domain"), QN_STR("default")})
        if (!contains(d, key)) return false;
    if (!PyUnicode_Check(getitem(d, QN_STR("type")).ptr())) return false;
    nb::object domain = getitem(d, QN_STR("domain"));
    return PyList_Check(domain.ptr()) || PyTuple_Check(domain.ptr());
}

void check_flat_name(nb::handle name) {
    if (!PyUnicode_Check(name.ptr())) return;
    if (contains(name, st.SEPARATOR))
        raise(PyExc_ValueError, "Parameter name " + str(name) + " contains the namespace separator :SEP:");
    Py_ssize_t ends = PyUnicode_Tailmatch(name.ptr(), nb::str(":SEP").ptr(), 0, PY_SSIZE_T_MAX, 1);
    if (ends < 0) throw_error();
    if (ends)
        raise(PyExc_ValueError, "Parameter name " + str(name) + " ends with \":SEP\", which runs into the namespace separator :SEP:");
}

void def_check_if_terminal(nb::handle m) { def_function(m, {"_check_if_terminal", "d"}, check_if_terminal); }

}  // namespace basis
