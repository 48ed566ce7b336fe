// The constructor and its steps: the input data with the data and seed
// keyword names, the objective, the maximum cost and the type of the
// instances. The launcher and configurables are sorted in configurables.cpp,
// the flat parameter table is built in tables.cpp.
#include "tuning/configurators/tuner_base/tuner_base.hpp"

namespace tuner_base {

using namespace qn;

namespace {

// The evaluation launcher imports this module at load: its launch function
// is looked up when the first scenario is built.
Late tuning_execution("quelmor.tuning.configurators.launcher", "tuning_execution");

void init(nb::handle self, nb::handle template_name, nb::handle launcher, nb::handle global_cfg,
          nb::handle constraints, nb::handle run_obj, nb::handle data_kwarg, nb::handle seed_kwarg,
          nb::handle quality_regex, nb::handle input_data, nb::handle cost_max) {
    setattr(self, QN_STR("template_name"), template_name);
    setattr(self, QN_STR("launcher"), nb::none());
    setattr(self, QN_STR("global_cfg"), nb::none());
    std::vector<nb::object> kwargs =
        unpack(call_method(self, QN_STR("get_launcher_kwargs"), launcher, data_kwarg, seed_kwarg, input_data), 2);
    for (PyObject* name : {QN_STR("input_data"), QN_STR("data_kwarg"), QN_STR("seed_kwarg"), QN_STR("run_obj"),
                           QN_STR("quality_regex"), QN_STR("cost_max"), QN_STR("input_type"),
                           QN_STR("input_type_name")})
        setattr(self, name, nb::none());
    call_method(self, QN_STR("_init_kwargs"), input_data, kwargs[0], kwargs[1]);
    call_method(self, QN_STR("_init_objective"), run_obj, quality_regex);
    call_method(self, QN_STR("_init_global_cfg"), launcher, global_cfg);
    call_method(self, QN_STR("_init_cost_max"), cost_max);
    call_method(self, QN_STR("_init_input_types"));
    call_method(self, QN_STR("_init_config"));
    if (!is_instance(getattr(constraints, QN_STR("enforcer")), global("RunSolver")))
        raise(PyExc_ValueError, "Enforcer must be Runsolver in a tuning scenario.");
    nb::object launch = nb::borrow(tuning_execution.get());
    // The base's own constructor, named directly: the run plan of a tuning
    // scenario holds the launcher as its only runnable.
    nb::dict runnables;
    setitem(runnables, getattr(self, QN_STR("AS_RUNNABLE_ID")), getattr(self, QN_STR("launcher")));
    nb::dict kw;
    kw["runnables"] = runnables;
    kw["constraints"] = constraints;
    kw["scenario_launcher"] = launch;
    call_star(getattr(global("RunPlan"), QN_STR("__init__")), nb::make_tuple(self), kw);
}

void init_kwargs(nb::handle self, nb::handle input_data, nb::handle data_kwarg, nb::handle seed_kwarg) {
    if (is_none(input_data) != is_none(data_kwarg))
        raise(PyExc_ValueError, "Either specify both input_data and data_kwarg or set them both to None");
    nb::object data;
    if (is_none(input_data)) {
        // A placeholder instance for launchers that take none.
        data = nb::list();
        call_method(data, QN_STR("append"), nb::str("filler"));
    } else if (!PyList_Check(input_data.ptr()) && !PyUnicode_Check(input_data.ptr())) {
        raise(PyExc_ValueError, "Expected Input Data to be None, or a list or a string");
    } else if (PyUnicode_Check(input_data.ptr())) {
        // A glob pattern: the regular files it matches, at any depth with
        // "**", as absolute paths with links resolved, in glob's order.
        nb::dict kw;
        kw["recursive"] = nb::handle(Py_True);
        nb::object matches = check(PySequence_List(call_star(st.glob, nb::make_tuple(input_data), kw).ptr()));
        data = nb::list();
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(matches.ptr()); ++i) {
            nb::object path = call(st.Path, nb::handle(PyList_GET_ITEM(matches.ptr(), i)));
            if (!truthy(call_method(path, QN_STR("is_file")))) continue;
            call_method(data, QN_STR("append"), check(PyObject_Str(call_method(path, QN_STR("resolve")).ptr())));
        }
        if (PyList_GET_SIZE(data.ptr()) < 1)
            raise(PyExc_ValueError,
                  "Input data glob does not match any files. Check if input data parameter is correct");
    } else {
        data = call_method(input_data, QN_STR("copy"));
    }
    setattr(self, QN_STR("input_data"), data);
    setattr(self, QN_STR("data_kwarg"), data_kwarg);
    setattr(self, QN_STR("seed_kwarg"), seed_kwarg);
}

void init_objective(nb::handle self, nb::handle run_obj, nb::handle quality_regex) {
    nb::list supported;
    supported.append(nb::str("runtime"));
    supported.append(nb::str("quality"));
    if (!contains(supported, run_obj))
        raise(PyExc_ValueError, "Unsupported value for 'run_obj': '" + qn::str(run_obj) +
                                    "'. Supported values are 'runtime' or 'quality'");
    if (compare(run_obj, nb::str("quality"), Py_EQ) && !PyUnicode_Check(quality_regex.ptr()))
        raise(PyExc_ValueError, "Expected quality regex match if optimizing for quality");
    setattr(self, QN_STR("run_obj"), run_obj);
    setattr(self, QN_STR("quality_regex"), quality_regex);
}

void init_cost_max(nb::handle self, nb::handle cost_max) {
    // bool is an int: True and False pass.
    if (!PyLong_Check(cost_max.ptr()) && !PyFloat_Check(cost_max.ptr()))
        raise(PyExc_ValueError, "Expected the (maximum cost / cost for crash) to be a number");
    setattr(self, QN_STR("cost_max"), cost_max);
}

void init_input_types(nb::handle self) {
    nb::object data = getattr(self, QN_STR("input_data"));
    if (length(data) == 0) raise(PyExc_ValueError, "No input data was provided");
    nb::object types = nb::list();
    nb::object it = check(PyObject_GetIter(data.ptr()));
    while (PyObject* raw = PyIter_Next(it.ptr())) {
        nb::object x = nb::steal(raw);
        call_method(types, QN_STR("append"), nb::handle((PyObject*)Py_TYPE(x.ptr())));
    }
    if (PyErr_Occurred()) throw_error();
    // Exact types: an int and a float mismatch, and so do an int and a bool.
    if (length(check(PySet_New(types.ptr()))) != 1)
        raise(PyExc_ValueError, "Mismatch types between input data elements");
    nb::object first = getitem(types, (Py_ssize_t)0);
    setattr(self, QN_STR("input_type"), first);
    PyObject* t = first.ptr();
    if (t != (PyObject*)&PyUnicode_Type && t != (PyObject*)&PyLong_Type && t != (PyObject*)&PyFloat_Type)
        raise(PyExc_TypeError, "Input data is expected to be an string, an int, or a float ");
    setattr(self, QN_STR("input_type_name"), getattr(first, QN_STR("__name__")));
}

}  // namespace

void def_init(Class& c) {
    c.def({"__init__",
           "self, template_name, launcher, global_cfg, constraints, run_obj, data_kwarg, seed_kwarg, quality_regex, "
           "input_data=None, cost_max=None"},
          init);
}

void def_init_steps(Class& c) {
    c.def({"_init_input_types", "self"}, init_input_types);
    c.def({"_init_cost_max", "self, cost_max"}, init_cost_max);
    c.def({"_init_objective", "self, run_obj, quality_regex"}, init_objective);
    c.def({"_init_kwargs", "self, input_data, data_kwarg, seed_kwarg"}, init_kwargs);
}

}  // namespace tuner_base
