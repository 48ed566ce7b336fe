// The small types the black-box kinds share: where a run's streams go, the
// placeholder texts of command arguments, the descriptor behind the
// operations that work on a class as well as on an object, the marker that
// disables a run's constraints, and the argument records of the docker
// solver collection.
#include "blackbox/boxkit/boxkit.hpp"

namespace boxkit {

using namespace qn;

namespace {

// An enumeration made as a class statement makes it: the members go through
// the enumeration's own namespace, in order.
nb::object enumeration(nb::handle m, const char* name, const char* doc,
                       std::initializer_list<std::pair<const char*, nb::object>> members) {
    Class c(m, name, {global("Enum")}, doc);
    for (auto& [member, value] : members) c.attr(member, value);
    return c.finish();
}

}  // namespace

void def_redirection(nb::handle m) {
    nb::object cls = enumeration(m, "BlackBoxRedirection", "Blackbox redirection options",
                                 {{"Default", int_(1)}, {"Stdout", int_(2)}, {"Null", int_(3)}, {"Process", int_(4)}});
    st.Default = nb::object(cls.attr("Default")).release();
    st.Stdout = nb::object(cls.attr("Stdout")).release();
    st.Null = nb::object(cls.attr("Null")).release();
    st.Process = nb::object(cls.attr("Process")).release();
}

void def_argument(nb::handle m) {
    enumeration(m, "BlackBoxArgument", "Placeholders that the arguments of a command may contain",
                {{"Instance", nb::str("__BLACKBOX_SUBS_INSTANCE__")},
                 {"Seed", nb::str("__BLACKBOX_SUBS_SEED__")},
                 {"Memory", nb::str("__BLACKBOX_SUBS_MEMORY__")},
                 {"WallTime", nb::str("__BLACKBOX_SUBS_WALLTIME__")},
                 {"CPUTime", nb::str("__BLACKBOX_SUBS_CPUTIME__")}});
}

void def_class_or_instance_method(nb::handle m) {
    Class c(m, "ClassOrInstanceMethod", {},
            "Binds the wrapped function to the object it is read through, or to the\n"
            "class it is read through when read from a class.");
    c.def({"__init__", "self, wrapped"}, [](nb::handle self, nb::handle wrapped) {
        self.attr("wrapped") = wrapped;
    });
    c.def({"__get__", "self, instance, owner=None"}, [](nb::handle self, nb::handle instance, nb::handle owner) {
        nb::object wrapped = self.attr("wrapped");
        nb::handle target = instance.is_none() ? owner : instance;
        nb::handle target_type((PyObject*)Py_TYPE(target.ptr()));
        // The wrapped function's own binding, as a method read through
        // `target` would get.
        if (descrgetfunc get = Py_TYPE(wrapped.ptr())->tp_descr_get)
            return check(get(wrapped.ptr(), target.ptr(), target_type.ptr()));
        return wrapped.attr("__get__")(target, target_type);
    });
    st.ClassOrInstanceMethod = c.finish().release();
}

void def_disable_constraints(nb::handle m) {
    st.DisableConstraints = Class(m, "DisableConstraints").finish().release();
}

void def_argument_records(nb::handle m) {
    namedtuple(m, "SatexArgsInfo", {"pattern", "refresh_list"});
    namedtuple(m, "SatexArgsInfoNoPattern", {"all", "refresh_list"});
    namedtuple(m, "SatexArgsRun", {"pretend", "pull"});
    namedtuple(m, "SatexArgsRunTimeout", {"pretend", "pull", "timeout", "fail_if_timeout"});
}

}  // namespace boxkit
