// Pseudo-Boolean normalisation (PBNormalization) and the reified comparisons
// that rest on it, shared between their files.
#pragma once

#include "tseitin.hpp"

namespace modelling {

// The static methods of PBNormalization, in class-body order.
enum PBStep : int {
    PB_NORMALIZE_DIRECTION,
    PB_CHECK_OPERANDS,
    PB_CHECK_UNIT,
    PB_COLLAPSE_NOT,
    PB_PARSE_UNIT,
    PB_CHECK_STRUCTURE,
    PB_REINTERPRET_SUM,
    PB_COLLAPSE_CONSTANTS,
    PB_REORDER_SIDES,
    PB_NORMALIZE,
    PB_EXTRACT,
    PB_STEPS
};

// What a call finds behind `PBNormalization.<step>` (the module global, read
// once per call): this module's own step, run natively, or something else,
// called. Looked up on first use.
class PBSteps {
public:
    PBSteps();
    bool own(PBStep s);
    // The object `PBNormalization.<step>` evaluates to.
    nb::object callable(PBStep s);
    // PBNormalization.<step>(x), natively when the step is ours.
    nb::object call(PBStep s, PyObject* x);

private:
    nb::object cls_;
    signed char own_[PB_STEPS];
    nb::object fn_[PB_STEPS];
};

// PBNormalization.normalize(c) and PBNormalization.extract(c), natively (the
// steps found through `steps`).
nb::object pb_normalize(PBSteps& steps, PyObject* c);
nb::object pb_extract(PBSteps& steps, PyObject* c);

// LessThan._tseytin_without_norm(cnf_env, bidirectional, use_var) on `env`.
nb::object tseytin_without_norm(Env& env, PyObject* self, bool bidirectional, PyObject* use_var);

}  // namespace modelling
