// quelmor.solvers.sat.linsearch: the linear search module, with its one
// (empty) function.
#include "qn.hpp"

namespace nb = nanobind;

NB_MODULE(linsearch, m) {
    qn::def_function(m, {"linear", ""}, [] {});
}
