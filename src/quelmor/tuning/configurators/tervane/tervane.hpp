// quelmor.tuning.configurators.tervane: the module's shared state and the
// registration steps of the TervaneScenario class body (module.cpp calls
// them in the order of the class body).
#pragma once

#include "tuning/configurators/tool_files.hpp"

namespace tervane {

namespace nb = nanobind;

// Set while the module loads (leaked references).
struct State {
    nb::handle module;
    nb::handle TervaneScenario;
};
extern State st;

// A module-level name read at each call (os, ET, md), as the module's own
// code would.
inline nb::object global(const char* name) { return qn::global(st.module, name); }

// os.path.join(dir, name).
nb::object os_join(nb::handle dir, const char* name);

// ---- class body steps (module.cpp)
void def_conf(qn::Class& c);  // conf.cpp: _generate_params_file, _generate_conf_file

}  // namespace tervane
