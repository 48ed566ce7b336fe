// The way back from params descriptions to parameter objects, for the
// classes that describe their parameters with get_config(): a group of
// descriptions, or (solver back ends) that group under the key "params".
#include "tuning/basis/basis.hpp"

namespace basis {

using namespace qn;

void def_params_to_obj(nb::handle m) {
    nb::dict table;
    table["integer"] = st.Int;
    table["categorical"] = st.Categorical;
    table["bool"] = st.Bool;
    table["real"] = st.Real;
    m.attr("_PARAMS_TO_OBJ") = table;
    st.PARAMS_TO_OBJ = table.release();
}

nb::object params_as_obj(nb::handle d) {
    RecursionGuard guard(" while converting a params description");
    nb::dict result;
    nb::object unwrapped;
    for_items(d, [&](nb::handle name, nb::handle value) {
        if (is_parameter(value)) {
            setitem(result, name, value);
            return true;
        }
        if (contains(value, QN_STR("type"))) {
            nb::object kind = getitem(st.PARAMS_TO_OBJ, getitem(value, QN_STR("type")));
            setitem(result, name, call_method(kind, QN_STR("from_params_dict"), value));
            return true;
        }
        if (PyDict_GET_SIZE(result.ptr()) == 0 && contains(d, QN_STR("params"))) {
            // {"params": group}: the form of the solver back ends.
            unwrapped = params_as_obj(value);
            return false;
        }
        nb::object inner = params_as_obj(value);
        if (contains(value, QN_STR("choice"))) {
            setitem(result, name, call_method(st.Choice, QN_STR("from_params_dict"), inner));
        } else {
            // A nested group (the description of a Dict or of a configured
            // reference) comes back as a Dict of its members.
            setitem(result, name, call(st.Dict, inner));
        }
        return true;
    });
    return unwrapped.is_valid() ? unwrapped : nb::object(result);
}

void def_get_params_as_obj(nb::handle m) { def_function(m, {"get_params_as_obj", "d"}, params_as_obj); }

}  // namespace basis
