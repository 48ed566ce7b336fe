// quelmor.encoders.pb.stepwise_encoder: the two incremental encoder classes.
#include "stepwise.hpp"

namespace nb = nanobind;
using namespace qn;

namespace stepwise {
Globals global;
}

NB_MODULE(stepwise_encoder, m) {
    // The classes' methods look up pblib, Encoder and StepwiseEncoder in this module by name, so
    // the attributes set below must keep exactly these spellings.
    stepwise::global.module = m;
    from_import(m, "typing", {"List", "Optional", "Tuple", "Union"});
    m.attr("pblib") = import("pypblib.pblib");
    from_import(m, "quelmor.encoders.pb.encoder", {"Encoder"});
    stepwise::def_full_incr(m);
    stepwise::def_stepwise(m);
}
