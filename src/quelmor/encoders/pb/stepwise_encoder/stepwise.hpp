// quelmor.encoders.pb.stepwise_encoder: what the files of the module share.
//
// The module's classes reach `Encoder`, `pblib` and each other through the
// module globals at every call, so a caller's replacement is seen.
#pragma once

#include "encoders/pb/pb_shared.hpp"
#include "qn_pyobj.hpp"

namespace stepwise {

using namespace qn;

namespace nb = nanobind;

extern Globals global;  // the module's globals, looked up at each use

// Adds the classes, in the module's order.
void def_full_incr(nb::handle m);
void def_stepwise(nb::handle m);

}  // namespace stepwise
