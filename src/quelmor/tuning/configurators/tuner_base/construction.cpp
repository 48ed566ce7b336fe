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
    self.attr("template_name") = template_name;
    self.attr("launcher") = nb::none();
    self.attr("global_cfg") = nb::none();
    std::vector<nb::object> kwargs =
        unpack(self.attr("get_launcher_kwargs")(launcher, data_kwarg, seed_kwarg, input_data), 2);
    for (const char* name : {"input_data", "data_kwarg", "seed_kwarg", "run_obj", "quality_regex", "cost_max",
                             "input_type", "input_type_name"})
        self.attr(name) = nb::none();
    self.attr("_init_kwargs")(input_data, kwargs[0], kwargs[1]);
    self.attr("_init_objective")(run_obj, quality_regex);
    self.attr("_init_global_cfg")(launcher, global_cfg);
    self.attr("_init_cost_max")(cost_max);
    self.attr("_init_input_types")();
    self.attr("_init_config")();
    if (!nb::isinstance(constraints.attr("enforcer"), global("RunSolver")))
        raise(PyExc_ValueError, "Enforcer must be Runsolver in a tuning scenario.");
    nb::object launch = nb::borrow(tuning_execution.get());
    // The base's own constructor, named directly: the run plan of a tuning
    // scenario holds the launcher as its only runnable.
    nb::dict runnables;
    nb::object id = self.attr("AS_RUNNABLE_ID");
    runnables[id] = self.attr("launcher");
    global("RunPlan").attr("__init__")(self, "runnables"_a = runnables, "constraints"_a = constraints,
                                       "scenario_launcher"_a = launch);
}

void init_kwargs(nb::handle self, nb::handle input_data, nb::handle data_kwarg, nb::handle seed_kwarg) {
    if (input_data.is_none() != data_kwarg.is_none())
        raise(PyExc_ValueError, "Either specify both input_data and data_kwarg or set them both to None");
    nb::object data;
    if (input_data.is_none()) {
        // A placeholder instance for launchers that take none.
        nb::list filler;
        filler.append("filler");
        data = filler;
    } else if (!nb::isinstance<nb::list>(input_data) && !nb::isinstance<nb::str>(input_data)) {
        raise(PyExc_ValueError, "Expected Input Data to be None, or a list or a string");
    } else if (nb::isinstance<nb::str>(input_data)) {
        // A glob pattern: the regular files it matches, at any depth with
        // "**", as absolute paths with links resolved, in glob's order.
        nb::list matches(st.glob(input_data, "recursive"_a = true));
        nb::list found;
        for (nb::handle match : matches) {
            nb::object path = st.Path(match);
            if (!truthy(path.attr("is_file")())) continue;
            found.append(nb::str(path.attr("resolve")()));
        }
        if (nb::len(found) < 1)
            raise(PyExc_ValueError,
                  "Input data glob does not match any files. Check if input data parameter is correct");
        data = found;
    } else {
        data = input_data.attr("copy")();
    }
    self.attr("input_data") = data;
    self.attr("data_kwarg") = data_kwarg;
    self.attr("seed_kwarg") = seed_kwarg;
}

void init_objective(nb::handle self, nb::handle run_obj, nb::handle quality_regex) {
    nb::list supported;
    supported.append("runtime");
    supported.append("quality");
    if (!contains(supported, run_obj))
        raise(PyExc_ValueError, "Unsupported value for 'run_obj': '" + qn::str(run_obj) +
                                    "'. Supported values are 'runtime' or 'quality'");
    if (run_obj.equal(nb::str("quality")) && !nb::isinstance<nb::str>(quality_regex))
        raise(PyExc_ValueError, "Expected quality regex match if optimizing for quality");
    self.attr("run_obj") = run_obj;
    self.attr("quality_regex") = quality_regex;
}

void init_cost_max(nb::handle self, nb::handle cost_max) {
    // bool is an int: True and False pass.
    if (!nb::isinstance<nb::int_>(cost_max) && !nb::isinstance<nb::float_>(cost_max))
        raise(PyExc_ValueError, "Expected the (maximum cost / cost for crash) to be a number");
    self.attr("cost_max") = cost_max;
}

void init_input_types(nb::handle self) {
    nb::object data = self.attr("input_data");
    if (nb::len(data) == 0) raise(PyExc_ValueError, "No input data was provided");
    nb::list types;
    for (nb::handle x : data) types.append(x.type());
    // Exact types: an int and a float mismatch, and so do an int and a bool.
    if (nb::len(nb::set(types)) != 1) raise(PyExc_ValueError, "Mismatch types between input data elements");
    nb::object first = types[0];
    self.attr("input_type") = first;
    PyObject* t = first.ptr();
    if (t != (PyObject*)&PyUnicode_Type && t != (PyObject*)&PyLong_Type && t != (PyObject*)&PyFloat_Type)
        raise(PyExc_TypeError, "Input data is expected to be an string, an int, or a float ");
    self.attr("input_type_name") = first.attr("__name__");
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
