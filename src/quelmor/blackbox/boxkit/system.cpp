// SystemBlackBox: an outside command as a configurable black box. This file
// holds what the box keeps and how a command line is built from its argument
// template (placeholders substituted, unbuffer in front, the configured
// parameters appended) and checked; running.cpp runs it.
#include "blackbox/boxkit/boxkit.hpp"

namespace boxkit {

using namespace qn;

void check_constraints_type(nb::handle constraints) {
    if (!constraints.is_none() && !is_instance(constraints, st.ExecutionConstraints))
        raise(PyExc_TypeError,
              "Expected constraints to be an instance of ExecutionConstraints (or None), but found " +
                  type_str(constraints));
}

namespace {

void system_init(nb::handle self, nb::handle arguments, nb::handle unbuffer, nb::handle constraints,
                 nb::handle parsing_info) {
    check_constraints_type(constraints);
    setattr(self, QN_STR("arguments"), call_method(arguments, QN_STR("copy")));
    setattr(self, QN_STR("_unbuffer"), unbuffer);
    setattr(self, QN_STR("constraints"), constraints);
    setattr(self, QN_STR("completed"), nb::none());
    setattr(self, QN_STR("completed_enforcer"), nb::none());
    setattr(self, QN_STR("parsing_info"), parsing_info);
    super_call(st.SystemBlackBox, self, QN_STR("__init__"));
}

void set_unbuffer(nb::handle self, nb::handle value) {
    if (!PyUnicode_Check(value.ptr()) && !PyBool_Check(value.ptr()))
        raise(PyExc_ValueError, "Unbuffer value should be a path string or bool");
    setattr(self, QN_STR("_unbuffer"), value);
}

void check_completed(nb::handle self) {
    if (getattr(self, QN_STR("completed")).is_none())
        raise(PyExc_ValueError, "Run Blackbox before checking for output");
}

// A field of the last run's completed-process record.
template <class Name>
nb::object completed_field(nb::handle self, Name name) {
    call_method(self, QN_STR("_check_completed"));
    return getattr(getattr(self, QN_STR("completed")), name);
}

// The package's own unbuffer, built beside this module: it gives the command
// a pseudo-terminal for its output, passes every byte of its arguments and
// of its output unchanged and ends as the command ended (a signal as that
// signal). The unbuffer of the expect package, the one the search path
// finds, reports a command killed by a signal as a success and re-encodes
// bytes that are not UTF-8, in both directions.
nb::object own_unbuffer() {
    nb::object path = getattr(import("os"), QN_STR("path"));
    nb::object here = call_method(path, QN_STR("dirname"), module_name(QN_STR("__file__")));
    nb::object program = call_method(path, QN_STR("join"), here, nb::str("unbuffer"));
    if (!truthy(call(module_name(QN_STR("is_exe")), program)))
        raise(PyExc_FileNotFoundError, "Program unbuffer of the package not found at " + qn::str(program));
    return program;
}

nb::object build_args(nb::handle, nb::handle unbuffer) {
    nb::list out;
    if (!truthy(unbuffer)) return std::move(out);
    if (unbuffer.ptr() == Py_True)
        out.append(own_unbuffer());
    else
        out.append(call(module_name(QN_STR("get_program")), nb::str("unbuffer"), unbuffer));
    return std::move(out);
}

// The placeholders' values for one substitution. A limit is the soft one
// when set, else the hard one; without either the placeholder cannot be
// substituted.
struct Substitution {
    nb::handle self, instance, seed, constraints;
    nb::object Instance, Seed, CPUTime, Memory, WallTime;

    Substitution(nb::handle self, nb::handle instance, nb::handle seed, nb::handle constraints)
        : self(self), instance(instance), seed(seed), constraints(constraints) {
        Instance = getattr(self, QN_STR("Instance"));
        Seed = getattr(self, QN_STR("Seed"));
        CPUTime = getattr(self, QN_STR("CPUTime"));
        Memory = getattr(self, QN_STR("Memory"));
        WallTime = getattr(self, QN_STR("WallTime"));
    }

    [[noreturn]] void fail(const char* name) const {
        call_method(self, QN_STR("_raise_failed_to_subs"), nb::str(name));
        raise(PyExc_ValueError, std::string("Failed to substitute ") + name);
    }

    nb::object limit(PyObject* soft, PyObject* hard, const char* name) const {
        if (constraints.is_none()) fail(name);
        nb::object v = getattr(constraints, soft);
        if (v.is_none()) v = getattr(constraints, hard);
        if (v.is_none()) fail(name);
        return check(PyObject_Str(v.ptr()));
    }

    nb::object value(nb::handle placeholder) const {
        if (compare(placeholder, Instance, Py_EQ)) return nb::borrow(instance);
        if (compare(placeholder, Seed, Py_EQ))
            return seed.is_none() ? nb::object(nb::str("1")) : check(PyObject_Str(seed.ptr()));
        if (compare(placeholder, CPUTime, Py_EQ)) return limit(QN_STR("s_cpu_time"), QN_STR("h_cpu_time"), "cpu_time");
        if (compare(placeholder, Memory, Py_EQ))
            return limit(QN_STR("s_real_memory"), QN_STR("h_real_memory"), "memory");
        if (compare(placeholder, WallTime, Py_EQ))
            return limit(QN_STR("s_wall_time"), QN_STR("h_wall_time"), "wall_time");
        // A placeholder a subclass added to SUBS_ARGS without a value.
        raise(PyExc_ValueError, "Failed to substitute " + qn::str(placeholder));
    }
};

nb::object replace_all(nb::handle text, nb::handle old, nb::handle value) {
    if (PyUnicode_CheckExact(text.ptr()) && PyUnicode_Check(old.ptr()) && PyUnicode_Check(value.ptr()))
        return check(PyUnicode_Replace(text.ptr(), old.ptr(), value.ptr(), -1));
    return call_method(text, QN_STR("replace"), old, value);
}

nb::object substitute_args(nb::handle self, nb::handle instance, nb::handle seed, nb::handle constraints) {
    Substitution subs(self, instance, seed, constraints);
    // Snapshots: replacements may run user code (__contains__, replace).
    nb::object placeholders = check(PySequence_List(getattr(self, QN_STR("SUBS_ARGS")).ptr()));
    nb::object template_ = check(PySequence_List(getattr(self, QN_STR("arguments")).ptr()));
    nb::list out;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(template_.ptr()); ++i) {
        nb::object element = nb::borrow(PyList_GET_ITEM(template_.ptr(), i));
        if (is_instance(element, st.Path)) element = check(PyObject_Str(element.ptr()));
        for (Py_ssize_t j = 0; j < PyList_GET_SIZE(placeholders.ptr()); ++j) {
            nb::object placeholder = nb::borrow(PyList_GET_ITEM(placeholders.ptr(), j));
            if (contains(element, placeholder)) element = replace_all(element, placeholder, subs.value(placeholder));
        }
        out.append(element);
    }
    return out;
}

nb::object format_config(nb::handle self, nb::handle args) {
    nb::list extra;
    nb::object empty = nb::str("");
    for_items(getattr(self, QN_STR("configured")), [&](nb::handle name, nb::handle value) {
        nb::object n = check(PyObject_Format(name.ptr(), empty.ptr()));
        nb::object v = check(PyObject_Format(value.ptr(), empty.ptr()));
        extra.append(check(PyUnicode_FromFormat("--%U=%U", n.ptr(), v.ptr())));
    });
    return check(PyNumber_Add(args.ptr(), extra.ptr()));
}

void verify_args(nb::handle, nb::handle args) {
    if (!PyList_Check(args.ptr()) && !PyTuple_Check(args.ptr()))
        raise(PyExc_ValueError, "Expected args to be a list or a tuple but got <" + type_str(args) + ">");
    for (Py_ssize_t i = 0; i < length(args); ++i) {
        nb::object element = getitem(args, i);
        if (PyUnicode_Check(element.ptr()) || is_instance(element, st.Path)) continue;
        raise(PyExc_ValueError, "Got argument of type " + type_str(element) +
                                    " which not a string or a Path object as argument to BlackBox.\n"
                                    "The error value is " +
                                    qn::str(element) + ". Current list of values: " + qn::str(args));
    }
}

}  // namespace

void def_completed_accessors(Class& c) {
    c.def({"_check_completed", "self -> None"}, check_completed);
    c.def_property({"returncode", "self -> int", "The return code of the last run."},
                   [](nb::handle self) { return completed_field(self, QN_STR("returncode")); });
    c.def_property({"stdout", "self -> str", "The captured standard output of the last run."},
                   [](nb::handle self) { return completed_field(self, QN_STR("stdout")); });
    c.def_property({"stderr", "self -> str", "The captured standard error of the last run."},
                   [](nb::handle self) { return completed_field(self, QN_STR("stderr")); });
}

void def_system_black_box(nb::handle m) {
    Class c(m, "SystemBlackBox", {st.ParsingBlackBox}, "Blackbox that runs an external subprocess (usually a binary).");
    nb::object Argument = module_name(QN_STR("BlackBoxArgument"));
    nb::list subs;
    for (const char* name : {"Instance", "Seed", "WallTime", "CPUTime", "Memory"}) {
        nb::object text = getattr(check(PyObject_GetAttrString(Argument.ptr(), name)), QN_STR("value"));
        c.attr(name, text);
        subs.append(text);
    }
    c.attr("SUBS_ARGS", subs);
    c.attr("_DISABLE_CONSTRAINTS", call(st.DisableConstraints));

    c.def({"__init__",
           "self, arguments: List[Union[str, BlackBoxArgument]], unbuffer: Union[str, bool] = False, "
           "constraints: Optional[ExecutionConstraints] = None, parsing_info: Optional['ParsingInfo'] = None"},
          system_init);
    c.def_property({"unbuffer", "self -> Union[str, bool]",
                    "Whether unbuffer runs in front of the command: True for the package's own\n"
                    "        (a pseudo-terminal for the command's output), a text for the program at that\n"
                    "        path, False for none.\n"
                    "        "},
                   [](nb::handle self) { return getattr(self, QN_STR("_unbuffer")); },
                   {"unbuffer", "self, value: Union[str, bool]"}, set_unbuffer);
    c.def({"get_parsing_info", "self -> Optional['ParsingInfo']", "What to parse from the standard output."},
          [](nb::handle self) { return getattr(self, QN_STR("parsing_info")); });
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
    st.SystemBlackBox = c.finish().release();
}

}  // namespace boxkit
