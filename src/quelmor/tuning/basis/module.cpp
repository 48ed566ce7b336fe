// quelmor.tuning.basis: the tuning parameters. The module binds its names in
// a fixed order (users and the configurators read them as module
// attributes): the standard-library imports, the constants, the parameter
// classes, the reference classes and the registry of configurable functions,
// the module functions, then the table of scalar kinds and the way back from
// descriptions to parameter objects. Nothing of the package is imported
// here; the black-box base is imported late by the functions that need it.
#include "tuning/basis/basis.hpp"

namespace basis {

State st;

void bind_imports(nb::handle m) {
    qn::from_import(m, "abc", {"ABC", "abstractmethod", "abstractproperty"});
    qn::from_import(m, "copy", {"deepcopy"});
    for (const char* name : {"collections", "inspect", "functools"}) m.attr(name) = qn::import(name);
    // `Dict` is typing's mapping type until the class Dict replaces it; the
    // annotation of Dict's own constructor is written in that typing form.
    qn::from_import(m, "typing", {"List", "Dict", "Callable", "Type"});
    nb::object inspect = qn::import("inspect");
    st.signature = nb::object(inspect.attr("signature")).release();
    st.empty = nb::object(inspect.attr("_empty")).release();
    st.wraps = nb::object(qn::import("functools").attr("wraps")).release();
}

nb::object wraps(nb::handle wrapped, nb::handle wrapper) { return qn::call(qn::call(st.wraps, wrapped), wrapper); }

}  // namespace basis

NB_MODULE(basis, m) {
    using namespace basis;
    st.module = m;
    m.doc() = "Declarations of tunable parameters, their descriptions, conditions and configurations.";
    bind_imports(m);
    bind_constants(m);
    def_parameter(m);
    def_int(m);
    def_categorical(m);
    def_dict(m);
    def_choice(m);
    def_bool(m);
    def_real(m);
    def_cfg_call(m);
    def_cfg_cls(m);
    def_cfg_obj(m);
    def_global_configurable_fn(m);
    def_get_params_obj_fn(m);
    def_get_params_target(m);
    def_get_constraints_target(m);
    def_get_fn_provided_args(m);
    def_call_with_injectable(m);
    def_ac(m);
    def_merge_dict_rec(m);
    def_constraints_flatten(m);
    def_config_flatten(m);
    def_check_if_terminal(m);
    def_config_flatten_worker(m);
    def_constraints_flatten_worker(m);
    def_config_str_to_dict(m);
    def_params_to_obj(m);
    def_get_params_as_obj(m);
}
