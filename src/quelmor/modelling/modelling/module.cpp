// quelmor.modelling.modelling: the expression classes (and, in their places
// in the creation order, the classes of the translation to CNF).
#include "model.hpp"
#include "tseitin.hpp"
#include "modelling/modelling_api.hpp"
#include "qn_pyobj.hpp"

namespace nb = nanobind;
using namespace qn;

namespace {

void api_chains_open() { modelling::chains_open(); }
void api_chains_close() { modelling::chains_close(); }

// A capsule entry: a new reference, or NULL with the Python error set.
template <class F>
PyObject* guarded(F&& body) {
    try {
        return body();
    } catch (nb::python_error& e) {
        e.restore();
    } catch (std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    return nullptr;
}

PyObject* api_owned_binary(int op, PyObject* a, PyObject* b, Py_ssize_t refs) {
    return guarded([&] { return modelling::owned_binary(op, a, b, refs); });
}

PyObject* api_owned_group(PyObject* e, PyObject* mark, Py_ssize_t refs) {
    return guarded([&] { return modelling::parse_group(e, mark, refs).release().ptr(); });
}

PyObject* api_floor_build(PyObject* description, PyObject* leaves, PyObject* tick) {
    return guarded([&] { return modelling::floor_build(description, leaves, tick).release().ptr(); });
}

PyObject* api_floor_translate(PyObject* root) {
    return guarded([&] { return modelling::floor_translate(root).release().ptr(); });
}

modelling::ModellingAPI api{MODELLING_API_VERSION, api_chains_open,  api_chains_close,   api_owned_binary,
                            api_owned_group,       api_floor_build, api_floor_translate};


}  // namespace

NB_MODULE(modelling, m) {
    using namespace modelling;
    S.module = m.ptr();
    fields_start();
    if (!PyObject_HasAttrString(m.ptr(), "__cached__")) m.attr("__cached__") = nb::none();

    // The imports, in their documented order.
    from_import(m, "builtins", {"isinstance"});
    m.attr("copy") = import("copy");
    S.copy = nb::object(m.attr("copy")).release().ptr();
    m.attr("DimacsCNF") = from_import("quelmor.formulas.cnf", "CNF");
    from_import(m, "quelmor.encoders.pb", {"Encoder"});
    from_import(m, "quelmor.modelling.exprlang", {"parse_boolean_environment"});
    m.attr("uuid") = import("uuid");
    S.uuid = nb::object(m.attr("uuid")).release().ptr();
    m.attr("re") = import("re");
    m.attr("itertools") = import("itertools");
    from_import(m, "tabulate", {"tabulate"});
    from_import(m, "math", {"gcd"});
    from_import(m, "functools", {"reduce"});

    // The classes, in creation order.
    def_truth_table(m);
    def_problem(m);
    def_exact_dictionary_comparator(m);
    def_cnf_translator(m);
    def_properties(m);
    def_expression(m);
    def_nodes_to_and(m);
    def_as_complete_tree(m);
    def_nodes_after_and(m);
    def_representor(m);
    def_pb_normalization(m);
    def_distributive_cnf(m);
    def_symbolic_cnf(m);  // and the resolution functions
    note_pristine_classes();  // last: the classes as the module leaves them

    PyObject* cap = PyCapsule_New(&api, modelling::kModellingCapsule, nullptr);
    if (!cap) throw nb::python_error();
    m.attr("_C_API") = nb::steal(cap);
}
