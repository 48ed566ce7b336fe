// quelmor.encoders.pb.stepwise_encoder: the two incremental encoder classes.
#include "stepwise.hpp"

namespace nb = nanobind;
using namespace qn;

namespace qn::stepwise {
nb::handle globals;
}

NB_MODULE(stepwise_encoder, m) {
    stepwise::globals = nb::object(getattr(m, QN_STR("__dict__"))).release();
    from_import(m, "typing", {"List", "Optional", "Tuple", "Union"});
    m.attr("pblib") = import("pypblib.pblib");
    encoders::import_relative(m, "encoder", {"Encoder"});
    stepwise::def_full_incr(m);
    stepwise::def_stepwise(m);
}
