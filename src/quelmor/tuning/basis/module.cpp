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
    qn::import_into(m, "collections");
    qn::import_into(m, "inspect");
    qn::import_into(m, "functools");
    // `Dict` is typing's mapping type until the class Dict replaces it; the
    // annotation of Dict's own constructor is written in that typing form.
    qn::from_import(m, "typing", {"List", "Dict", "Callable", "Type"});
}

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
    // CfgCall, CfgCls, CfgObj, GlobalConfigurableFn.
    // get_params_obj_fn, get_params_target, get_constraints_target,
    // get_fn_provided_args, call_with_injectable, ac, merge_dict_rec,
    // constraints_flatten, config_flatten.
    def_check_if_terminal(m);
    // _config_flatten, _constraints_flatten, config_str_to_dict.
    def_params_to_obj(m);
    def_get_params_as_obj(m);
}
