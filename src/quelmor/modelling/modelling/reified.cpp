// The Tseitin steps of the pseudo-Boolean comparisons: a comparison brought
// into normal form, its weights, literals and bound extracted, the weighted
// sum encoded by Encoder.at_most_k and tied to a reification literal (both
// ways unless told otherwise). Registered as native steps, so the translator
// reaches them inside its walk; Python code (the encoder, overridden steps)
// runs only through env.python().
#include "pbnorm.hpp"
#include "qn_pyobj.hpp"

namespace modelling {

using namespace qn;

namespace {

PyObject* without_norm_fn = nullptr;  // LessThan._tseytin_without_norm as made

nb::object negated(PyObject* x) {
    long long v;
    if (small_int(x, v) && v != LLONG_MIN) return int_(-v);
    return check(PyNumber_Negative(x));
}

nb::object clause_of(std::initializer_list<PyObject*> lits) {
    nb::object l = check(PyList_New((Py_ssize_t)lits.size()));
    Py_ssize_t i = 0;
    for (PyObject* x : lits) PyList_SET_ITEM(l.ptr(), i++, Py_NewRef(x));
    return l;
}

// The comparison's sides hold nothing but integer constants and sums,
// differences, products and negations of them (nodes of the module's own
// classes): its value is known without any variable.
bool constant_comparison(PyObject* node) {
    if (exact_kind(node) == K_NONE) return false;
    std::vector<nb::object> todo{field(node, QN_STR("left")), field(node, QN_STR("right"))};
    Operands ops;
    while (!todo.empty()) {
        nb::object x = std::move(todo.back());
        todo.pop_back();
        Kind k = exact_kind(x.ptr());
        if (k == K_NONE) {
            if (!PyLong_CheckExact(x.ptr())) return false;
            continue;
        }
        switch (k) {
            case K_IntConstant:
                if (!PyLong_CheckExact(field(x.ptr(), QN_STR("constant")).ptr())) return false;
                continue;
            case K_Add:
            case K_Substract:
            case K_Multiply:
            case K_Minus:
                operands_of(x.ptr(), ops);
                for (Py_ssize_t i = 0; i < ops.size(); ++i) todo.push_back(nb::borrow(ops[i]));
                continue;
            default:
                return false;
        }
    }
    return true;
}

// norm._tseytin_without_norm(cnf_env) (with_use: bidirectional False and
// use_var given), natively when the node's class resolves it to ours.
nb::object reify(Env& env, PyObject* norm, bool with_use, PyObject* use_var) {
    if (resolves(norm, QN_STR("_tseytin_without_norm"), without_norm_fn))
        return tseytin_without_norm(env, norm, !with_use, with_use ? use_var : Py_None);
    return env.python([&] {
        if (!with_use) return call_method(nb::handle(norm), QN_STR("_tseytin_without_norm"), env.translator());
        static PyObject* names = Py_BuildValue("(ss)", "bidirectional", "use_var");
        PyObject* argv[] = {norm, env.translator(), Py_False, use_var};
        return check(PyObject_VectorcallMethod(QN_STR("_tseytin_without_norm"), argv,
                                               2 | PY_VECTORCALL_ARGUMENTS_OFFSET, names));
    });
}

nb::object normalized(Env& env, PyObject* c) {
    return env.python([&] {
        PBSteps steps;
        return steps.call(PB_NORMALIZE, c);
    });
}

// Steps 2 to 9 of _tseytin_without_norm, given the extraction: the
// reification literal, its clauses with those of Encoder.at_most_k added;
// `decided` when the bound alone decided. literal(i) is the DIMACS literal
// of the i-th term.
template <class Literal>
nb::object encode_sum(Env& env, nb::object weights, nb::object bound, PyObject* use_var, Py_ssize_t count,
                      Literal&& literal, bool& decided) {
    nb::object reified = use_var && use_var != Py_None ? nb::borrow(use_var) : env.new_var();
    decided = true;
    // A bound that decides alone: never (at most 0) or always (above every sum).
    if (!compare(bound, int_(0), Py_GT)) {
        env.add_clause(clause_of({negated(reified.ptr()).ptr()}));
        return reified;
    }
    nb::object ws = check(PySequence_List(weights.ptr()));
    nb::object sum = int_(0);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(ws.ptr()); ++i)
        sum = check(PyNumber_Add(sum.ptr(), PyList_GET_ITEM(ws.ptr(), i)));
    if (compare(bound, sum, Py_GT)) {
        env.add_clause(clause_of({reified.ptr()}));
        return reified;
    }
    decided = false;

    nb::object at_most = check(PyNumber_Subtract(bound.ptr(), int_(1).ptr()));
    nb::object lits = check(PyList_New(0));
    for (Py_ssize_t i = 0; i < count; ++i) check(PyList_Append(lits.ptr(), literal(i).ptr()));
    nb::object top = env.max_var();
    nb::object encoded = env.python([&] {
        nb::object at_most_k = getattr(qn::global(S.module, QN_STR("Encoder")), QN_STR("at_most_k"));
        static PyObject* names = Py_BuildValue("(ssss)", "literals", "bound", "weights", "max_var");
        PyObject* argv[] = {nullptr, lits.ptr(), at_most.ptr(), weights.ptr(), top.ptr()};
        return check(PyObject_Vectorcall(at_most_k.ptr(), argv + 1, 0 | PY_VECTORCALL_ARGUMENTS_OFFSET, names));
    });
    std::vector<nb::object> result = unpack(encoded, 2);
    env.set_minimum_vars(result[0].ptr());

    // reified -> the sum is at most bound - 1.
    nb::object nr = negated(reified.ptr());
    nb::object it = check(PyObject_GetIter(result[1].ptr()));
    while (PyObject* raw = PyIter_Next(it.ptr())) {
        nb::object clause = nb::steal(raw);
        nb::object items = check(PySequence_List(clause.ptr()));
        check(PyList_Insert(items.ptr(), 0, nr.ptr()));
        env.add_clause(std::move(items));
    }
    if (PyErr_Occurred()) throw_error();
    return reified;
}

// The normal form `nf` of the copy reified (as _tseytin_without_norm does
// it); the opposite comparison made and normalized on the copy too.
nb::object mirror_reify(Env& env, PBMirror& mirror, PBMirror::Node* nf, bool bidirectional, PyObject* use_var) {
    PBMirror::Parts parts = env.python([&] { return mirror.extract(nf); });
    nb::object weights = check(PyList_New((Py_ssize_t)parts.weights.size()));
    for (size_t i = 0; i < parts.weights.size(); ++i)
        PyList_SET_ITEM(weights.ptr(), (Py_ssize_t)i, Py_NewRef(parts.weights[i].ptr()));
    bool decided;
    nb::object reified = encode_sum(
        env, weights, parts.bound, use_var, (Py_ssize_t)parts.vars.size(),
        [&](Py_ssize_t i) { return env.encode(mirror.python(parts.vars[(size_t)i]).ptr()); }, decided);
    if (!decided && bidirectional) {
        PBMirror::Node* other = env.python([&] { return mirror.normalize(mirror.opposite(nf)); });
        mirror_reify(env, mirror, other, false, negated(reified.ptr()).ptr());
    }
    return reified;
}

// Normal forms of pristine nodes are reified on a copy while the steps are ours.
bool mirrored(PBSteps& steps) {
    return pb_native(steps) &&
           qn::mro_lookup(reinterpret_cast<PyTypeObject*>(S.cls[K_LessThan]), QN_STR("_tseytin_without_norm")) ==
               without_norm_fn;
}

// tseytin of LessThan, LessOrEqual, GreaterThan and GreaterOrEqual.
nb::object inequality_step(Env& env, PyObject* node) {
    if (constant_comparison(node)) {
        // Nothing to normalize: the literal is fixed to the comparison's value.
        bool holds = env.python([&] { return truthy(evaluate(node, nb::dict().ptr())); });
        nb::object r = env.new_var();
        env.add_clause(clause_of({holds ? r.ptr() : negated(r.ptr()).ptr()}));
        return r;
    }
    env.leave_unchecked();
    PBSteps steps;
    if (mirrored(steps)) {
        PBMirror mirror;
        if (PBMirror::Node* c = mirror.read(node)) {
            PBMirror::Node* nf = env.python([&] { return mirror.normalize(c); });
            return mirror_reify(env, mirror, nf, true, nullptr);
        }
    }
    nb::object norm = normalized(env, node);
    return reify(env, norm.ptr(), false, nullptr);
}

nb::object equality_step(Env& env, PyObject* node) {
    nb::object l = field(node, QN_STR("left")), r = field(node, QN_STR("right"));
    nb::object lo = env.encode(make_binary(S.cls[K_LessOrEqual], l.ptr(), r.ptr()).ptr());
    nb::object hi = env.encode(make_binary(S.cls[K_GreaterOrEqual], l.ptr(), r.ptr()).ptr());
    nb::object v = env.new_var();
    nb::object nv = negated(v.ptr());
    env.add_clause(clause_of({nv.ptr(), lo.ptr()}));
    env.add_clause(clause_of({nv.ptr(), hi.ptr()}));
    env.add_clause(clause_of({v.ptr(), negated(lo.ptr()).ptr(), negated(hi.ptr()).ptr()}));
    return v;
}

}  // namespace

nb::object tseytin_without_norm(Env& env, PyObject* self, bool bidirectional, PyObject* use_var) {
    PBSteps steps;
    if (mirrored(steps)) {
        PBMirror mirror;
        if (PBMirror::Node* nf = mirror.read(self)) return mirror_reify(env, mirror, nf, bidirectional, use_var);
    }
    nb::object parts = env.python([&] { return steps.call(PB_EXTRACT, self); });
    std::vector<nb::object> wvb = unpack(parts, 3);
    nb::object vars = check(PySequence_List(wvb[1].ptr()));
    bool decided;
    nb::object reified = encode_sum(
        env, wvb[0], wvb[2], use_var, PyList_GET_SIZE(vars.ptr()),
        [&](Py_ssize_t i) {
            nb::object v = nb::borrow(PyList_GET_ITEM(vars.ptr(), i));
            return env.encode(v.ptr());
        },
        decided);
    // not reified -> the opposite comparison, reified by -reified.
    if (!decided && bidirectional) {
        nb::object l = field(self, QN_STR("left")), r = field(self, QN_STR("right"));
        nb::object ge = make_binary(S.cls[K_GreaterOrEqual], l.ptr(), r.ptr());
        nb::object norm = normalized(env, ge.ptr());
        reify(env, norm.ptr(), true, negated(reified.ptr()).ptr());
    }
    return reified;
}

void def_comparison_tseytin(Class& c, Kind k) {
    if (k == K_LessThan) {
        c.def({"_tseytin_without_norm", "self, cnf_env, bidirectional=True, use_var=None"},
              [](nb::handle self, nb::handle cnf_env, nb::handle bidirectional, nb::handle use_var) {
                  bool both = truthy(bidirectional);
                  return with_env(cnf_env, [&](Env& env) {
                      return tseytin_without_norm(env, self.ptr(), both, use_var.ptr());
                  });
              });
        without_norm_fn = c.member("_tseytin_without_norm").release().ptr();
    }
    NativeStep step = k == K_Equality ? equality_step : inequality_step;
    c.def({"tseytin", "self, cnf_env"}, [step](nb::handle self, nb::handle cnf_env) {
        return with_env(cnf_env, [&](Env& env) { return step(env, self.ptr()); });
    });
    keep(T.tseytin[k], c, "tseytin");
    register_tseytin(T.tseytin[k], step);
}

}  // namespace modelling
