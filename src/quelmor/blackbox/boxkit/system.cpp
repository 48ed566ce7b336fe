// SystemBlackBox: an outside command as a configurable black box. This file
// holds what the box keeps and how a command line is built from its argument
// template (placeholders substituted, unbuffer in front, the configured
// parameters appended) and checked; running.cpp runs it.
#include "blackbox/boxkit/boxkit.hpp"

namespace boxkit {

using namespace qn;

// Shared with the docker box, whose own check calls this before it reads the enforcer. None
// passes, since a box may have no limits.
void check_constraints_type(nb::handle constraints) {
    if (!constraints.is_none() && !nb::isinstance(constraints, st.ExecutionConstraints))
        raise(PyExc_TypeError,
              "Expected constraints to be an instance of ExecutionConstraints (or None), but found " +
                  type_str(constraints));
}

namespace {

// The type check comes first, so constraints of a wrong type raise before any attribute is set.
// The base class's __init__ runs last, when the fields below are already in place.
void system_init(nb::handle self, nb::handle arguments, nb::handle unbuffer, nb::handle constraints,
                 nb::handle parsing_info) {
    check_constraints_type(constraints);
    // A copy of the caller's list, so that appending to that list later does not change this box's
    // template. A tuple has no copy method and fails here.
    self.attr("arguments") = arguments.attr("copy")();
    self.attr("_unbuffer") = unbuffer;
    self.attr("constraints") = constraints;
    // None marks a box that has not run yet; check_completed tests for it.
    self.attr("completed") = nb::none();
    self.attr("completed_enforcer") = nb::none();
    self.attr("parsing_info") = parsing_info;
    super_call(st.SystemBlackBox, self, QN_STR("__init__"));
}

// Only the type is checked here. A path is looked up when a command line is built, so a wrong one
// shows up then and not at the assignment.
void set_unbuffer(nb::handle self, nb::handle value) {
    if (!nb::isinstance<nb::str>(value) && !nb::isinstance<nb::bool_>(value))
        raise(PyExc_ValueError, "Unbuffer value should be a path string or bool");
    self.attr("_unbuffer") = value;
}

void check_completed(nb::handle self) {
    if (self.attr("completed").is_none())
        raise(PyExc_ValueError, "Run Blackbox before checking for output");
}

// A field of the last run's completed-process record.
nb::object completed_field(nb::handle self, const char* name) {
    // Called through the object, so a subclass may replace the check. Without it a box that has
    // not run would fail with an AttributeError on None instead of a clear message.
    self.attr("_check_completed")();
    return self.attr("completed").attr(name);
}

// The package's own unbuffer, built beside this module: it gives the command
// a pseudo-terminal for its output, passes every byte of its arguments and
// of its output unchanged and ends as the command ended (a signal as that
// signal). The unbuffer of the expect package, the one the search path
// finds, reports a command killed by a signal as a success and re-encodes
// bytes that are not UTF-8, in both directions.
nb::object own_unbuffer() {
    nb::object path = import("os").attr("path");
    nb::object program = path.attr("join")(path.attr("dirname")(global("__file__")), "unbuffer");
    if (!truthy(global("is_exe")(program)))
        raise(PyExc_FileNotFoundError, "Program unbuffer of the package not found at " + qn::str(program));
    return program;
}

// Gives the front part of the command line: an empty list for False, None or an empty text, else a
// list with the one program to put before the command.
nb::object build_args(nb::handle, nb::handle unbuffer) {
    nb::list out;
    if (!truthy(unbuffer)) return std::move(out);
    // Compared with True itself, because a path text is truthy as well and has to reach
    // get_program.
    if (unbuffer.ptr() == Py_True)
        out.append(own_unbuffer());
    else
        out.append(global("get_program")("unbuffer", unbuffer));
    return std::move(out);
}

// The placeholders' values for one substitution. A limit is the soft one
// when set, else the hard one; without either the placeholder cannot be
// substituted.
struct Substitution {
    // These handles own no reference, so a Substitution must not outlive the call whose arguments
    // it was made from.
    nb::handle self, instance, seed, constraints;
    nb::object Instance, Seed, CPUTime, Memory, WallTime;

    Substitution(nb::handle self, nb::handle instance, nb::handle seed, nb::handle constraints)
        : self(self), instance(instance), seed(seed), constraints(constraints) {
        // Read through the object, so a subclass that redefines a placeholder text has its own
        // text matched in value().
        Instance = self.attr("Instance");
        Seed = self.attr("Seed");
        CPUTime = self.attr("CPUTime");
        Memory = self.attr("Memory");
        WallTime = self.attr("WallTime");
    }

    // The Python method is called first so that a subclass can raise an error of its own. If such
    // an override returns, the raise after it still keeps the [[noreturn]] promise.
    [[noreturn]] void fail(const char* name) const {
        self.attr("_raise_failed_to_subs")(name);
        raise(PyExc_ValueError, std::string("Failed to substitute ") + name);
    }

    // With a soft limit of 10 and a hard one of 30 the text is "10"; with the soft one None it is
    // "30". Only None counts as unset, so a limit of 0 gives "0".
    nb::object limit(const char* soft, const char* hard, const char* name) const {
        if (constraints.is_none()) fail(name);
        nb::object v = constraints.attr(soft);
        if (v.is_none()) v = constraints.attr(hard);
        if (v.is_none()) fail(name);
        return nb::str(v);
    }

    nb::object value(nb::handle placeholder) const {
        // Handed over unconverted, unlike the seed and the limits, so the instance must already be
        // text for str.replace to accept it.
        if (placeholder.equal(Instance)) return nb::borrow(instance);
        // A run without a seed still fills the placeholder, with "1"; a seed of 0 is kept as "0".
        if (placeholder.equal(Seed)) return seed.is_none() ? nb::str("1") : nb::str(seed);
        if (placeholder.equal(CPUTime)) return limit("s_cpu_time", "h_cpu_time", "cpu_time");
        if (placeholder.equal(Memory)) return limit("s_real_memory", "h_real_memory", "memory");
        if (placeholder.equal(WallTime)) return limit("s_wall_time", "h_wall_time", "wall_time");
        // A placeholder a subclass added to SUBS_ARGS without a value.
        raise(PyExc_ValueError, "Failed to substitute " + qn::str(placeholder));
    }
};

// An element "--seed=__BLACKBOX_SUBS_SEED__" with seed 7 becomes "--seed=7". A value is asked for
// only when its placeholder occurs, so a missing memory limit matters only to a template that
// mentions it.
nb::object substitute_args(nb::handle self, nb::handle instance, nb::handle seed, nb::handle constraints) {
    Substitution subs(self, instance, seed, constraints);
    // Snapshots (list(...), ours alone): replacements may run user code
    // (__contains__, replace).
    nb::object subs_args = self.attr("SUBS_ARGS"), arguments = self.attr("arguments");
    nb::list placeholders(subs_args), template_(arguments);
    nb::list out;
    for (nb::handle item : template_) {
        nb::object element = nb::borrow(item);
        // This has to precede the search: a Path has no substring test, and its replace method
        // renames a file on disk.
        if (nb::isinstance(element, st.Path)) element = nb::str(element);
        // Each replacement works on the result of the one before, so a single element may hold
        // several placeholders.
        for (nb::handle placeholder : placeholders)
            if (contains(element, placeholder))
                element = element.attr("replace")(placeholder, subs.value(placeholder));
        out.append(element);
    }
    return out;
}

// A configured parameter alpha with value 3 adds "--alpha=3" after the given arguments. The sum is
// a new list, so args stays as it was; it must be a list, as a tuple cannot be joined to one.
nb::object format_config(nb::handle self, nb::handle args) {
    nb::list extra;
    for_items(self.attr("configured"), [&](nb::handle name, nb::handle value) {
        extra.append(nb::str("--") + formatted(name) + nb::str("=") + formatted(value));
    });
    return args + extra;
}

// A plain string is refused at once, since each of its characters would otherwise pass as an
// argument.
void verify_args(nb::handle, nb::handle args) {
    if (!nb::isinstance<nb::list>(args) && !nb::isinstance<nb::tuple>(args))
        raise(PyExc_ValueError, "Expected args to be a list or a tuple but got <" + type_str(args) + ">");
    for (Py_ssize_t i = 0; i < length(args); ++i) {
        nb::object element = args[i];
        if (nb::isinstance<nb::str>(element) || nb::isinstance(element, st.Path)) continue;
        raise(PyExc_ValueError, "Got argument of type " + type_str(element) +
                                    " which not a string or a Path object as argument to BlackBox.\n"
                                    "The error value is " +
                                    qn::str(element) + ". Current list of values: " + qn::str(args));
    }
}

}  // namespace

// Both box kinds get their accessors here. A class that uses them must set completed to None in
// its __init__, because the check reads that attribute.
void def_completed_accessors(Class& c) {
    c.def({"_check_completed", "self -> None"}, check_completed);
    c.def_property({"returncode", "self -> int", "The return code of the last run."},
                   [](nb::handle self) { return completed_field(self, "returncode"); });
    c.def_property({"stdout", "self -> str", "The captured standard output of the last run."},
                   [](nb::handle self) { return completed_field(self, "stdout"); });
    c.def_property({"stderr", "self -> str", "The captured standard error of the last run."},
                   [](nb::handle self) { return completed_field(self, "stderr"); });
}

void def_system_black_box(nb::handle m) {
    Class c(m, "SystemBlackBox", {st.ParsingBlackBox}, "Blackbox that runs an external subprocess (usually a binary).");
    // The placeholder enumeration must already be defined in the module, as the lookup happens
    // while this class is built.
    nb::object Argument = global("BlackBoxArgument");
    nb::list subs;
    for (const char* name : {"Instance", "Seed", "WallTime", "CPUTime", "Memory"}) {
        // The plain text and not the enumeration member, so that it can be joined into a longer
        // argument and found there by a substring search.
        nb::object text = Argument.attr(name).attr("value");
        c.attr(name, text);
        subs.append(text);
    }
    // The list's order is the order in which substitute_args tries the placeholders. A subclass
    // that adds one must also supply its value, or value() raises.
    c.attr("SUBS_ARGS", subs);
    c.attr("_DISABLE_CONSTRAINTS", st.DisableConstraints());

    c.def({"__init__",
           "self, arguments: List[Union[str, BlackBoxArgument]], unbuffer: Union[str, bool] = False, "
           "constraints: Optional[ExecutionConstraints] = None, parsing_info: Optional['ParsingInfo'] = None"},
          system_init);
    c.def_property({"unbuffer", "self -> Union[str, bool]",
                    "Whether unbuffer runs in front of the command: True for the package's own\n"
                    "        (a pseudo-terminal for the command's output), a text for the program at that\n"
                    "        path, False for none.\n"
                    "        "},
                   [](nb::handle self) { return self.attr("_unbuffer"); },
                   {"unbuffer", "self, value: Union[str, bool]"}, set_unbuffer);
    c.def({"get_parsing_info", "self -> Optional['ParsingInfo']", "What to parse from the standard output."},
          [](nb::handle self) { return self.attr("parsing_info"); });
    def_completed_accessors(c);
    c.def({"_build_args", "self, unbuffer"}, build_args);
    c.def({"_raise_failed_to_subs", "self, name"},
          [](nb::handle, nb::handle name) { raise(PyExc_ValueError, "Failed to substitute " + qn::str(name)); });
    c.def({"_substitute_args", "self, instance: str, seed: int, constraints: ExecutionConstraints -> List[str]"},
          substitute_args);
    c.def({"format_config", "self, args: List[str] -> List[str]",
           "Formats the configurable parameters as \"--param-name=value\".\n\n"
           "        Override it for commands that expect their parameters in another form.\n"
           "        "},
          format_config);
    c.def({"_verify_args", "self, args -> None"}, verify_args);
    def_system_running(c);
    // The reference is released into the shared state and so never dropped. system_init needs it
    // for its super call, so it must be set before the first box is made.
    st.SystemBlackBox = c.finish().release();
}

}  // namespace boxkit
