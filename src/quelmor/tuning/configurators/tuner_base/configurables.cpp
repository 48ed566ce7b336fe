// What a scenario runs and what it tunes: the keyword names under which the
// launcher receives the instance and the seed, and the sorting of the
// launcher and the global configurables into `global_cfg`.
#include "tuning/configurators/tuner_base/tuner_base.hpp"

namespace tuner_base {

using namespace qn;

namespace {

// A SystemBlackBox object, or a class derived from SystemBlackBox.
bool is_system_blackbox(nb::handle o) {
    nb::object SystemBlackBox = global("SystemBlackBox");
    if (nb::isinstance<nb::type_object>(o)) return nb::issubclass(o, SystemBlackBox);
    return nb::isinstance(o, SystemBlackBox);
}

nb::object launcher_kwargs(nb::handle launcher, nb::handle data_kwarg, nb::handle seed_kwarg,
                           nb::handle input_data) {
    bool system = is_system_blackbox(launcher);
    if (system && input_data.is_none())
        raise(PyExc_ValueError, "A SystemBlackBox launcher always requires input data to be passed");
    struct Keyword {
        const char* name;
        const char* expected;
        nb::object value;
    } keywords[] = {{"data_kwarg", "instance", nb::borrow(data_kwarg)}, {"seed_kwarg", "seed", nb::borrow(seed_kwarg)}};
    for (Keyword& k : keywords) {
        if (!k.value.is_none() && !nb::isinstance<nb::str>(k.value))
            raise(PyExc_ValueError, std::string("Expected ") + k.name + " to be None or a string");
        if (!system) continue;
        // A system black box's run takes them under these names.
        nb::str expected(k.expected);
        if (k.value.is_none()) {
            k.value = expected;
        } else if (!k.value.equal(expected)) {
            raise(PyExc_ValueError, std::string("If launcher is a BlackBox (object or class) we expect to pass the ") +
                                        k.name + " instance as " + k.expected + ", not as " + qn::str(k.value) +
                                        "\nPlease, set " + k.name + " to None");
        }
    }
    return nb::make_tuple(keywords[0].value, keywords[1].value);
}

// A system black box launcher is run by the base's own run: one that
// brings its own would not get the command line the shim builds.
void check_system_run(nb::handle launcher) {
    nb::handle cls = nb::isinstance<nb::type_object>(launcher) ? launcher : launcher.type();
    nb::object own = cls.attr("__dict__");
    nb::str run("run");
    if (!contains(own, run)) return;
    nb::object base_run = global("SystemBlackBox").attr("run");
    if (!own[run].equal(base_run))
        raise(PyExc_TypeError, "Overriding run method on the launcher system black box is not supported!");
}

void check_configurable(nb::handle candidate, const Kind& k) {
    if (k.function && !k.configurable_fn)
        raise(PyExc_TypeError, "Function " + name_or_repr(candidate) + " missing configurable decorator");
    if (k.cls && !k.blackbox_class)
        raise(PyExc_TypeError, "Class " + name_or_repr(candidate) + " is not a blackbox class");
    if (k.blackbox_object)
        raise(PyExc_TypeError,
              "Received object blackbox " + type_str(candidate) +
                  " as configurable. This is not valid.\n"
                  "You can only pass as configurables blackbox classes or configurable functions.\n"
                  "You CAN pass blackbox objects as a configurable LAUNCHER. But not as an object in general");
    if (!k.valid_configurable())
        raise(PyExc_TypeError, "Object " + name_or_repr(candidate) +
                                   " is neither of [a configurable function OR a blackbox class OR a blackbox object]");
}

void check_launcher(nb::handle launcher, const Kind& k) {
    if (!k.valid_launcher())
        raise(PyExc_TypeError, "Launcher of type " + type_str(launcher) +
                                   " is neither of [a function OR a blackbox class OR a blackbox object]");
    if (k.system_blackbox) check_system_run(launcher);
}

void init_global_cfg(nb::handle self, nb::handle launcher, nb::handle global_cfg) {
    nb::list kept;
    self.attr("global_cfg") = kept;
    // Our own list of the candidates, the launcher first: the caller's
    // iterable is read once and never changed (nor is this list, so its
    // length holds).
    nb::list candidates(global_cfg);
    candidates.insert(0, launcher);
    size_t n = nb::len(candidates);
    Kind launcher_kind;
    for (size_t i = 0; i < n; ++i) {
        nb::object candidate = candidates[i];
        Kind k = classify(candidate);
        if (i == 0) {
            launcher_kind = k;
            check_launcher(candidate, k);
        } else {
            check_configurable(candidate, k);
            // Every pair is compared: the launcher with each configurable
            // here, each configurable with all that follow it.
            if (candidate.is(launcher))
                raise(PyExc_TypeError, "Object " + name_or_repr(candidate) +
                                           " is is repeated as global configuration becausethe launcher is made "
                                           "automatically configurable.\n"
                                           "Please remove the launcher from the list of configurables");
            for (size_t j = i + 1; j < n; ++j) {
                if (!candidates[j].is(candidate)) continue;
                raise(PyExc_TypeError, "Object " + name_or_repr(candidate) +
                                           " is is repeated as global configuration.\n"
                                           "That should not happen.\n"
                                           "If you want to configure something depending on the context use a "
                                           "local configurable (CfgCall/CfgCls/CfgObj).");
            }
        }
        if (k.valid_configurable() || (i == 0 && k.blackbox_object)) kept.append(candidate);
    }
    if (nb::len(kept) == 0)
        raise(PyExc_ValueError,
              "No configurables provided.\n"
              "This may because you missed the @ac decorator on your launcher or because you forgot to add your "
              "global configurables to the global_cfg list");
    self.attr("launcher") = launcher_kind.function ? global("PythonBlackBox")(launcher) : nb::borrow(launcher);
}

}  // namespace

Kind classify(nb::handle candidate) {
    PyObject* o = candidate.ptr();
    Kind k;
    bool plain_function = PyFunction_Check(o) || Py_TYPE(o) == st.native_function_type;
    k.cls = nb::isinstance<nb::type_object>(candidate);
    nb::object BlackBox = global("BlackBox");
    k.blackbox_object = !k.cls && nb::isinstance(candidate, BlackBox);
    // The attribute alone marks a configurable function, whatever its type:
    // what @ac gives back is one of the package's native functions. A
    // black-box object is not asked: a parsing box's __getattr__ would parse.
    k.configurable_fn = !k.blackbox_object && hasattr(candidate, QN_STR("_global_cnfg_fn"));
    k.blackbox_class = k.cls && nb::issubclass(candidate, BlackBox);
    k.system_blackbox = is_system_blackbox(candidate);
    k.function = plain_function || (k.configurable_fn && !k.cls);
    return k;
}

void def_init_global_cfg(Class& c) { c.def({"_init_global_cfg", "self, launcher, global_cfg"}, init_global_cfg); }

void def_launcher_kwargs(Class& c) {
    c.def_static({"get_launcher_kwargs", "launcher, data_kwarg, seed_kwarg, input_data"}, launcher_kwargs);
}

}  // namespace tuner_base
