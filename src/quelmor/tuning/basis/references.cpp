// References to other configurables: CfgCall (a configured call of an `ac`
// function), CfgCls (a factory of configured instances of a configurable
// class) and CfgObj (one configured instance). Each is a group of its own:
// the declared parameters of what it refers to, kept as a Dict, configured
// independently of every other reference to the same target.
#include "tuning/basis/basis.hpp"

namespace basis {

using namespace qn;

namespace {

nb::object group(nb::handle self) { return getattr(self, QN_STR("dt_params")); }
// Maps each parameter name to its declaration object, as held by the Dict in dt_params.
nb::object members(nb::handle self) { return getattr(group(self), QN_STR("dt")); }

// ---- the group behaviour shared by the three kinds

nb::object group_params(nb::handle self) { return call_method(group(self), QN_STR("get_params")); }

// Every member gets an entry, even one without conditions: a single plain member x that keeps the
// base get_constraints gives {"x": {}}.
nb::object group_constraints(nb::handle self) {
    nb::dict out;
    for_items(members(self), [&](nb::handle name, nb::handle p) {
        setitem(out, name, call_method(p, QN_STR("get_constraints")));
    });
    return std::move(out);
}

// Judges only the names present in item, so a partial configuration is accepted and an empty dict
// is in the domain. An unknown name or a value its member refuses makes the whole item fail, and
// anything but a dict is refused outright.
bool group_in_domain(nb::handle self, nb::handle item) {
    if (!PyDict_Check(item.ptr())) return false;
    nb::object dt = members(self);
    bool ok = true;
    for_items(item, [&](nb::handle key, nb::handle value) {
        // The name test comes first, so the lookup in dt is not tried for an unknown name. ok only
        // ever goes from true to false, so a later good entry cannot undo a failure.
        if (!contains(dt, key) || !truthy(call_method(getitem(dt, key), QN_STR("in_domain"), value))) ok = false;
        return ok;
    });
    return ok;
}

nb::object group_instantiate(nb::handle self, nb::handle cfg) {
    return call_method(group(self), QN_STR("instantiate"), cfg);
}

// Leaves out instantiate, which differs for each kind. CfgObj does not call this, as it inherits
// these methods from CfgCls.
void def_group(Class& c) {
    c.def({"get_params_dict", "self"}, group_params);
    c.def({"get_constraints", "self"}, group_constraints);
    c.def({"in_domain", "self, item"}, group_in_domain);
}

// A configured call or instance factory: a function over `state` (the
// reference and its instantiated configuration) that looks like `wrapped`
// (functools.wraps) and is marked `_configured`.
template <class F>
nb::object configured(nb::handle wrapped, nb::handle self, nb::handle injectable, const char* qualname, F&& impl) {
    FnSpec desc{"substitute", "*args, **kwargs"};
    desc.qualname = qualname;
    desc.module = str(getattr(st.module, QN_STR("__name__")));
    desc.hide_signature = true;
    // The tuple order, reference first and configuration second, is what ref_of and injectable_of
    // rely on. The same pair serves every call of the resulting function.
    nb::object fn = function_with_state(desc, nb::make_tuple(self, injectable), std::forward<F>(impl));
    fn = wraps(wrapped, fn);
    // Set after wraps, because functools.wraps copies the attributes of the wrapped object onto
    // the function and could otherwise overwrite the mark.
    setattr(fn, QN_STR("_configured"), nb::handle(Py_True));
    return fn;
}

// Both accessors return borrowed references, valid only while the state tuple is alive.
nb::handle ref_of(nb::handle state) { return PyTuple_GET_ITEM(state.ptr(), 0); }
nb::handle injectable_of(nb::handle state) { return PyTuple_GET_ITEM(state.ptr(), 1); }

// Sets every configured value on a new object.
nb::object set_all(nb::object o, nb::handle injectable) {
    for_items(injectable, [&](nb::handle param, nb::handle value) { call_method(o, QN_STR("set"), param, value); });
    return o;
}

// Compares targets by identity and ignores how the members are configured: two references to the
// same function are equal. The type test runs first, so the field is never read from an unrelated
// object.
bool same_target(nb::handle self, nb::handle o, nb::handle cls, PyObject* field) {
    return is_instance(o, cls) && getattr(o, field).is(getattr(self, field));
}

// The callback keeps a reference to the message, not a copy, so the array must outlive the class.
// The constants passed here have static storage.
template <size_t N>
void def_not_callable(Class& c, const char (&message)[N]) {
    c.def({"__call__", "self, *args, **kwargs"},
          [&message](nb::handle, nb::tuple, nb::dict) -> nb::object { raise(PyExc_TypeError, message); });
}

// ---- CfgCall

void cfg_call_init(nb::handle self, nb::handle fn) {
    setattr(self, QN_STR("fn"), fn);
    // The marker attribute is required before the signature is read, so an undecorated function
    // fails with this message.
    if (!hasattr(fn, QN_STR("_global_cnfg_fn")))
        raise(PyExc_ValueError, "CfgCall expects a function with the @ac decorator");
    // Must precede the base constructor call below, which reads self.default; None makes it skip
    // the domain check.
    setattr(self, QN_STR("default"), nb::none());
    // The result is a pair: the declared parameters by name, then the name of the declared **
    // parameter or None.
    nb::object read = params_obj_fn(fn);
    setattr(self, QN_STR("dt_params"), call(st.Dict, getitem(read, 0)));
    setattr(self, QN_STR("keyword"), getitem(read, 1));
    super_call(st.CfgCall, self, QN_STR("__init__"));
}

// The configuration is instantiated once here, while inject_call merges it into each later call.
// With {"a": 1, "b": 2}, a call f(x, a=5) keeps the caller's a=5 and adds b=2. If the keyword is
// "kw", {"a": 1, "kw": {"c": 3}} is flattened to c=3 and a=1 before the same merge.
nb::object cfg_call_instantiate(nb::handle self, nb::handle cfg) {
    nb::object injectable = group_instantiate(self, cfg);
    return configured(getattr(self, QN_STR("fn")), self, injectable, "CfgCall.instantiate.<locals>.substitute",
                      [](nb::handle state, nb::tuple args, nb::dict kwargs) {
                          nb::handle ref = ref_of(state);
                          return inject_call(getattr(ref, QN_STR("fn")), injectable_of(state),
                                             getattr(ref, QN_STR("keyword")), args, kwargs);
                      });
}

// ---- CfgCls and CfgObj

void cfg_cls_init(nb::handle self, nb::handle cls) {
    setattr(self, QN_STR("cls"), cls);
    setattr(self, QN_STR("default"), nb::none());
    // get_config is called on the class itself, without arguments, so the target must support
    // that. params_as_obj then turns the returned descriptions into parameter objects for the
    // Dict.
    nb::object params = call_method(cls, QN_STR("get_config"));
    setattr(self, QN_STR("dt_params"), call(st.Dict, params_as_obj(params)));
    super_call(st.CfgCls, self, QN_STR("__init__"));
}

// The caller's arguments go to the class constructor unchanged, and the configured values follow
// through set once the object exists. With {"p": 2}, a call with seed=1 runs cls(seed=1) and then
// set("p", 2). Each call builds a new object.
nb::object cfg_cls_instantiate(nb::handle self, nb::handle cfg) {
    nb::object injectable = group_instantiate(self, cfg);
    return configured(getattr(self, QN_STR("cls")), self, injectable, "CfgCls.instantiate.<locals>.substitute",
                      [](nb::handle state, nb::tuple args, nb::dict kwargs) {
                          nb::object o = call_star(getattr(ref_of(state), QN_STR("cls")), args, kwargs);
                          return set_all(std::move(o), injectable_of(state));
                      });
}

// Builds the object at once instead of returning a factory, so the class must be constructible
// without arguments. Each instantiate call gives a separate object.
nb::object cfg_obj_instantiate(nb::handle self, nb::handle cfg) {
    nb::object injectable = group_instantiate(self, cfg);
    return set_all(call(getattr(self, QN_STR("cls"))), injectable);
}

const char kCfgCallNotCallable[] =
    "CfgCall object type hint is not really callable. You probably forgot a configurable decorator.";
const char kCfgClsNotCallable[] =
    "CfgCls object type hint is not really callable. You probably forgot a configurable decorator.";
const char kCfgObjNotCallable[] =
    "CfgObj object type hint is not really callable. You probably forgot a configurable decorator.";

}  // namespace

void def_cfg_call(nb::handle m) {
    Class c(m, "CfgCall", {st.Parameter},
            "\n    Configures a local configurable function.\n"
            "    See the documentation for `Local Configurable Functions`\n    ");
    // With has_default false, get_params accepts the None default, while inject refuses any
    // default written in a signature: an annotation CfgCall(g) followed by "= 3" raises
    // ValueError.
    c.attr("has_default", nb::handle(Py_False));
    c.def({"__init__", "self, fn: Callable",
           "\n        :param fn: Function to configure\n\n"
           "        .. code-block:: python\n\n"
           "            >>> from quelmor.tuning import ac, CfgCall\n"
           "            >>> @ac\n"
           "            ... def func2(data, seed, func1_call1: CfgCall(func1), func1_call2: CfgCall(func1)):\n"
           "            ...     return func1_call1(data, seed), func1_call2(data, seed)\n        "},
          cfg_call_init);
    def_group(c);
    c.def({"instantiate", "self, cfg"}, cfg_call_instantiate);
    c.def({"__eq__", "self, o"},
          [](nb::handle self, nb::handle o) { return same_target(self, o, st.CfgCall, QN_STR("fn")); });
    def_not_callable(c, kCfgCallNotCallable);
    st.CfgCall = c.finish().release();
}

void def_cfg_cls(nb::handle m) {
    Class c(m, "CfgCls", {st.Parameter}, "\n    Annotates a configurable class\n    ");
    // CfgObj inherits this attribute, so a signature default is refused for it too.
    c.attr("has_default", nb::handle(Py_False));
    c.def({"__init__", "self, cls: Type",
           "\n        :param cls: Configurable class\n\n"
           "        .. code-block:: python\n\n"
           "            >>> from quelmor.solvers.sat import Glucose41\n"
           "            >>> @ac\n"
           "            ... def func(instance, seed, init_solver_fn: CfgCls(Glucose41)):\n"
           "            ...     solver = init_solver_fn(seed=seed)\n"
           "            ...     ...\n        "},
          cfg_cls_init);
    def_group(c);
    c.def({"instantiate", "self, cfg"}, cfg_cls_instantiate);
    c.def({"__eq__", "self, o"},
          [](nb::handle self, nb::handle o) { return same_target(self, o, st.CfgCls, QN_STR("cls")); });
    def_not_callable(c, kCfgClsNotCallable);
    st.CfgCls = c.finish().release();
}

void def_cfg_obj(nb::handle m) {
    // Deriving from CfgCls requires def_cfg_cls to have run first, since st.CfgCls is read here.
    Class c(m, "CfgObj", {st.CfgCls}, "\n    Annotates a configurable class and instanties it\n    ");
    c.def({"__init__", "self, cls: Type",
           "\n        :param cls: Configurable class\n\n"
           "        .. code-block:: python\n\n"
           "            >>> from quelmor.solvers.sat import Glucose41\n"
           "            >>> @ac\n"
           "            ... def func(instance, seed, solver: CfgObj(Glucose41)):\n"
           "            ...     solver.add_clauses(instance.clauses)\n"
           "            ...     ...\n        "},
          [](nb::handle self, nb::handle cls) { super_call(st.CfgObj, self, QN_STR("__init__"), cls); });
    c.def({"instantiate", "self, cfg"}, cfg_obj_instantiate);
    // Narrows the inherited test, under which a CfgObj would equal a CfgCls for the same class.
    // Here the other side must be a CfgObj as well.
    c.def({"__eq__", "self, o"},
          [](nb::handle self, nb::handle o) { return same_target(self, o, st.CfgObj, QN_STR("cls")); });
    def_not_callable(c, kCfgObjNotCallable);
    st.CfgObj = c.finish().release();
}

}  // namespace basis
