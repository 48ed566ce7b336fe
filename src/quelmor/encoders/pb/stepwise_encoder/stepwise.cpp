// StepwiseEncoder: an object around one incremental at-most-k constraint of
// Encoder, keeping its context between the refinements.
#include "stepwise.hpp"

#include <array>

namespace stepwise {

using namespace qn;

namespace {

nb::object encoder() { return global(QN_STR("Encoder")); }

// The five constructor parameters, as keywords.
PyObject* argument_names() {
    // Built on first use and kept for the life of the process. The order must match the value
    // arrays passed to call_with_arguments, which pairs names and values by position.
    static PyObject* names = Py_BuildValue("(sssss)", "literals", "bound", "weights", "max_var", "encoding");
    if (!names) throw_error();
    return names;
}

// Passes all five values by keyword: the positional count is 0 and the flag alone fills that
// argument, so values[0] goes to "literals" and values[4] to "encoding". The callee may therefore
// order its parameters freely, but must accept these names.
nb::object call_with_arguments(nb::handle f, const std::array<nb::handle, 5>& values) {
    // The leading null is the spare slot that the offset flag promises: the callee may overwrite
    // it for a while, for instance to put a bound self in front without copying the array.
    PyObject* argv[] = {nullptr, values[0].ptr(), values[1].ptr(), values[2].ptr(), values[3].ptr(), values[4].ptr()};
    return check(PyObject_Vectorcall(f.ptr(), argv + 1, PY_VECTORCALL_ARGUMENTS_OFFSET, argument_names()));
}

// Stores the arguments as given and encodes nothing, so a bad literal or encoding name is not
// refused here. The attributes are read back in get_init_clauses, and a change made to them before
// that call takes effect.
void init(nb::handle self, nb::handle literals, nb::handle bound, nb::handle weights, nb::handle max_var,
          nb::handle encoding) {
    setattr(self, QN_STR("literals"), literals);
    setattr(self, QN_STR("bound"), bound);
    setattr(self, QN_STR("weights"), weights);
    setattr(self, QN_STR("max_var"), max_var);
    setattr(self, QN_STR("encoding"), encoding);
    // None until get_init_clauses fills it; extend hands on whatever is stored here.
    setattr(self, QN_STR("_context"), nb::none());
}

nb::object get_init_clauses(nb::handle self) {
    nb::object start = getattr(encoder(), QN_STR("init_inc_at_most_k"));
    nb::object literals = getattr(self, QN_STR("literals")), bound = getattr(self, QN_STR("bound")),
               weights = getattr(self, QN_STR("weights")), max_var = getattr(self, QN_STR("max_var")),
               encoding = getattr(self, QN_STR("encoding"));
    // The result must have three items: the top variable, the clauses and the context. The context
    // stays on the object and the caller gets the other two. A second call is not refused as in
    // FullIncrEncoder: it encodes again and replaces the context that later extend calls use.
    std::vector<nb::object> result = unpack(call_with_arguments(start, {literals, bound, weights, max_var, encoding}), 3);
    setattr(self, QN_STR("_context"), result[2]);
    return encoders::pair(result[0], result[1]);
}

// A static method, so the class is fetched from the module's globals. get_init_clauses is called
// by name on the new object, and its pair is flattened into (encoder, top, clauses).
nb::object make(nb::handle literals, nb::handle bound, nb::handle weights, nb::handle max_var, nb::handle encoding) {
    nb::object obj = call_with_arguments(global(QN_STR("StepwiseEncoder")), {literals, bound, weights, max_var, encoding});
    std::vector<nb::object> result = unpack(call_method(obj, QN_STR("get_init_clauses")), 2);
    return check(PyTuple_Pack(3, obj.ptr(), result[0].ptr(), result[1].ptr()));
}

// Needs the context left by get_init_clauses. The context attribute is not reassigned, so
// successive refinements pass the same object, and the result of Encoder goes back unchanged.
nb::object extend(nb::handle self, nb::handle new_bound) {
    static PyObject* kwnames = Py_BuildValue("(s)", "newbound");
    if (!kwnames) throw_error();
    nb::object step = getattr(encoder(), QN_STR("extend_inc_at_most_k"));
    nb::object context = getattr(self, QN_STR("_context"));
    // One positional argument, the context, then the value for the single keyword "newbound"; the
    // count of 1 below covers the context alone.
    PyObject* argv[] = {nullptr, context.ptr(), new_bound.ptr()};
    return check(PyObject_Vectorcall(step.ptr(), argv + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
}

// A lister of Encoder, by name.
auto lister(PyObject* name) {
    // Encoder is fetched when the lister is called, not when it is defined. The name is captured
    // as a pointer by value, so the lambda does not depend on the table row it came from.
    return [name] { return call_method(encoder(), name); };
}

// One clause for each non-empty subset of the literals 1, 2, 3: if k of them are true, variable 3
// + k must be true. For example, [-3, -2, 5] makes 5 true once 2 and 3 are. Hence the top of 6 in
// the examples below.
constexpr const char* kSeven =
    "[[-3, 4], [-2, 4], [-3, -2, 5], [-1, 4], [-3, -1, 5], [-2, -1, 5], [-3, -2, -1, 6]]";

}  // namespace

void def_stepwise(nb::handle m) {
    Class c(m, "StepwiseEncoder", {},
            "Incremental encoder of one at-most-k constraint.\n\n"
            "It offers the most common incremental pseudo-Boolean encodings (adder networks, sequential\n"
            "weight counters) and cardinality encodings (BDD, cardinality network, totalizer). Once the\n"
            "constraint is encoded, its bound can be refined. Only at-most-k constraints are supported.");
    // Shared by the constructor and the static init so that their parameters and defaults cannot
    // drift apart; the constructor puts self in front.
    const char* params =
        "literals: List[int], bound: int = 1, weights: Optional[List[int]] = None, max_var: Optional[int] = None, "
        "encoding: str = 'best'";
    std::string doc_params =
        ":param literals: the literals, DIMACS ints.\n"
        ":param bound: the bound on the weighted sum.\n"
        ":param weights: the weight of each literal; None for a cardinality constraint.\n"
        ":param max_var: the maximum variable used so far; by default the highest variable of the literals.\n"
        ":param encoding: a name of pb_encodings() when weighted, of get_amo_encodings() for bound 1, of\n"
        "    card_encodings() otherwise.";
    c.def({"__init__", (std::string("self, ") + params).c_str(),
           ("An at-most-k constraint to encode incrementally.\n\n" + doc_params).c_str()},
          init);
    c.def({"get_init_clauses", "self -> Tuple[int, List[List[int]]]",
           (std::string("Encodes the constraint and keeps its incremental context.\n\n"
                        ":return: the maximum DIMACS variable id used and the list of clauses.\n\n"
                        ">>> StepwiseEncoder([1, 2, 3], 3).get_init_clauses()\n"
                        "(6, ") + kSeven + ")")
               .c_str()},
          get_init_clauses);
    c.def_static({"init", (std::string(params) + " -> Tuple['StepwiseEncoder', int, List[List[int]]]").c_str(),
                  ("Makes an encoder and encodes its constraint.\n\n" + doc_params +
                   "\n:return: the encoder, the maximum DIMACS variable id used and the list of clauses.\n\n"
                   ">>> encoder, top, clauses = StepwiseEncoder.init([1, 2, 3], 3)\n"
                   ">>> top, clauses\n"
                   "(6, " + kSeven + ")")
                      .c_str()},
                 make);
    // In the example, three true literals force variable 6, so the unit clause [-6] leaves at most
    // two true. No new variable is needed and the top stays 6.
    c.def({"extend", "self, new_bound: int -> Tuple[int, List[List[int]]]",
           "The clauses that refine the constraint to a new bound.\n\n"
           ":param new_bound: the new bound on the weighted sum.\n"
           ":return: the maximum DIMACS variable id used and the list of new clauses.\n\n"
           ">>> encoder, top, clauses = StepwiseEncoder.init([1, 2, 3], 3)\n"
           ">>> encoder.extend(2)\n"
           "(6, [[-6]])"},
          extend);
    // One row for each static lister: its Python name, two pieces of documentation text, and in
    // source the Encoder method it calls, whose name differs. The names text is shown in the docs
    // alone; the list returned comes from Encoder, so a change there needs the text updated by
    // hand.
    struct Lister {
        const char *name, *what, *names;
        PyObject* source;
    };
    for (const Lister& l :
         {Lister{"pb_encodings", "pseudo-Boolean", "['best', 'seqcounter', 'adder']",
                 QN_STR("get_incremental_pb_encodings")},
          Lister{"get_amo_encodings", "at-most-one",
                 "['best', 'nested', 'bdd', 'bimander', 'commander', 'kproduct', 'binary', 'pairwise', 'totalizer']",
                 QN_STR("get_incremental_amo_encodings")},
          Lister{"card_encodings", "cardinality", "['best', 'bdd', 'card', 'totalizer']",
                 QN_STR("get_incremental_amk_encodings")}}) {
        std::string doc = std::string("The names of the incremental ") + l.what + " encodings.\n\n>>> StepwiseEncoder." +
                          l.name + "()\n" + l.names;
        c.def_static({l.name, "-> List[str]", doc.c_str()}, lister(l.source));
    }
    c.finish();
}

}  // namespace stepwise
