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
    m.attr("NAMESPACE_SEPARATOR") = nb::str(":SEP:");
    st.Condition = namedtuple(m, "Condition", {"child", "param", "value"}).release();
    nb::object reserved = check(PySet_New(nullptr));
    check(PySet_Add(reserved.ptr(), nb::str("type").ptr()));
    check(PySet_Add(reserved.ptr(), nb::str("choice").ptr()));
    m.attr("RESERVERD_WORDS") = reserved;
    st.RESERVERD_WORDS = reserved.release();
}

// A dict counts as a terminal params description when it has exactly the
// keys "type", "domain" and "default", a str type and a list or tuple domain.
static bool check_if_terminal(nb::handle d) {
    if (length(d) != 3) return false;
    for (PyObject* key : {QN_STR("type"), QN_STR("domain"), QN_STR("default")})
        if (!contains(d, key)) return false;
    if (!PyUnicode_Check(getitem(d, QN_STR("type")).ptr())) return false;
    nb::object domain = getitem(d, QN_STR("domain"));
    return PyList_Check(domain.ptr()) || PyTuple_Check(domain.ptr());
}

void def_check_if_terminal(nb::handle m) { def_function(m, {"_check_if_terminal", "d"}, check_if_terminal); }

}  // namespace basis
