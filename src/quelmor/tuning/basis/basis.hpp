// quelmor.tuning.basis: the module's shared state and the registration step
// of each of its parts. module.cpp calls the steps in the module's load
// order; each step binds its names in the module.
#pragma once

#include "qn.hpp"
#include "qn_pyobj.hpp"

namespace basis {

namespace nb = nanobind;

// The module's constants and classes, set while the module loads (leaked
// references: they live as long as the interpreter).
struct State {
    nb::handle module;
    nb::handle Condition, RESERVERD_WORDS, PARAMS_TO_OBJ;
    nb::handle Parameter, Int, Categorical, Dict, Choice, Bool, Real;
};
extern State st;

inline bool is_parameter(nb::handle o) { return qn::is_instance(o, st.Parameter); }

// "option" followed by the decimal index: the key of a Choice option.
nb::object option_key(long long i);

// `isinstance(o, cls) and self.a == o.a and ...`: False for another kind,
// else the first false comparison result, else the last one.
nb::object equal_fields(nb::handle self, nb::handle o, nb::handle cls, std::initializer_list<PyObject*> names);

// ---- load steps, in load order (module.cpp)
void bind_imports(nb::handle m);    // the standard-library names the module imports
void bind_constants(nb::handle m);  // NAMESPACE_SEPARATOR, Condition, RESERVERD_WORDS
void def_parameter(nb::handle m);   // parameter.cpp
void def_int(nb::handle m);         // scalars.cpp
void def_categorical(nb::handle m);
void def_dict(nb::handle m);        // dict.cpp
void def_choice(nb::handle m);      // choice.cpp
void def_bool(nb::handle m);        // scalars.cpp
void def_real(nb::handle m);
void def_check_if_terminal(nb::handle m);  // shapes.cpp
void def_params_to_obj(nb::handle m);      // as_obj.cpp
void def_get_params_as_obj(nb::handle m);

}  // namespace basis
