// CPython-exact random draws; see qn_random.hpp.
#include "qn_random.hpp"

namespace qn {

// ---------------------------------------------------------------- MT19937

uint32_t MersenneTwister::next() {
    constexpr int M = 397;
    constexpr uint32_t MATRIX_A = 0x9908b0dfU, UPPER = 0x80000000U, LOWER = 0x7fffffffU;
    static const uint32_t mag01[2] = {0x0U, MATRIX_A};
    uint32_t y;
    // All 624 words have been handed out, so the whole block is regenerated in place before the
    // next one is read.
    if (index >= N) {
        int kk;
        // While kk < 227 the partner word state[kk + 397] still holds its old value.
        for (kk = 0; kk < N - M; kk++) {
            y = (state[kk] & UPPER) | (state[kk + 1] & LOWER);
            state[kk] = state[kk + M] ^ (y >> 1) ^ mag01[y & 0x1U];
        }
        // From kk = 227 on the partner index wraps to kk - 227, a word already renewed in this
        // pass: state[227] mixes in the new state[0]. The loops must therefore run in ascending
        // order.
        for (; kk < N - 1; kk++) {
            y = (state[kk] & UPPER) | (state[kk + 1] & LOWER);
            state[kk] = state[kk + (M - N)] ^ (y >> 1) ^ mag01[y & 0x1U];
        }
        // The last word takes its low bits from state[0], which is already the new value.
        y = (state[N - 1] & UPPER) | (state[0] & LOWER);
        state[N - 1] = state[M - 1] ^ (y >> 1) ^ mag01[y & 0x1U];
        index = 0;
    }
    y = state[index++];
    // Tempering changes only the returned copy; the stored word must stay raw for the next
    // regeneration and for sync().
    y ^= (y >> 11);
    y ^= (y << 7) & 0x9d2c5680U;
    y ^= (y << 15) & 0xefc60000U;
    y ^= (y >> 18);
    return y;
}

// getrandbits(k): 32-bit words from the least significant up, the last one
// cut down to the bits still wanted.
uint64_t MersenneTwister::getrandbits(int k) {
    // The top bits of the word are kept: k = 5 shifts right by 27. With k = 0 the shift would be
    // 32, which is undefined for a 32-bit word.
    if (k <= 32) return next() >> (32 - k);
    // Two separate statements fix the order of the draws, the low half first. For k = 40 the
    // second word gives its top 8 bits, which become bits 32 to 39.
    uint64_t low = next();
    uint64_t high = next() >> (64 - k);
    return low | (high << 32);
}

uint64_t MersenneTwister::below(uint64_t n) {
    // n must not be 0, for which the builtin is undefined. n = 5 gives k = 3, and n = 8 gives k =
    // 4.
    int k = 64 - __builtin_clzll(n);  // n.bit_length()
    // Values outside the range are drawn again rather than reduced, which keeps the result
    // uniform. Even n = 1 uses up words: k is 1 and the loop repeats until the bit is 0.
    uint64_t r = getrandbits(k);
    while (r >= n) r = getrandbits(k);
    return r;
}

// ---------------------------------------------------------------- generators

namespace {

// What the standard Random offers, taken when first needed. A generator
// passes for it when its type resolves these names to the same objects.
struct Standard {
    // Stays false unless every check in standard() passes; the members below are then unset, so
    // test this before using them.
    bool usable = false;
    PyTypeObject* Random = nullptr;
    nb::handle shuffle, choice, randbelow, getrandbits, getstate, setstate;
};

bool named(nb::handle fn, const char* qualname) {
    PyObject* q = PyObject_GetAttrString(fn.ptr(), "__qualname__");
    PyObject* m = q ? PyObject_GetAttrString(fn.ptr(), "__module__") : nullptr;
    bool ok = q && m && PyUnicode_Check(q) && PyUnicode_Check(m) && PyUnicode_CompareWithASCIIString(q, qualname) == 0 &&
              PyUnicode_CompareWithASCIIString(m, "random") == 0;
    Py_XDECREF(q);
    Py_XDECREF(m);
    // A missing attribute only means no match, so its error is dropped.
    PyErr_Clear();
    return ok;
}

const Standard& standard() {
    // Built once, on the first call; an unusable result is kept as well and not tried again.
    static Standard s = [] {
        Standard r;
        PyObject *random = nullptr, *base = nullptr;
        try {
            random = qn::import("random").release().ptr();
            base = qn::import("_random").release().ptr();
        } catch (nb::python_error&) {
            // Without them the standard generator is not recognised.
        }
        PyObject* cls = random ? PyObject_GetAttrString(random, "Random") : nullptr;
        PyObject* bcls = base ? PyObject_GetAttrString(base, "Random") : nullptr;
        if (cls && bcls && PyType_Check(cls) && PyType_Check(bcls)) {
            auto* t = (PyTypeObject*)cls;
            auto* bt = (PyTypeObject*)bcls;
            PyObject* shuffle = qn::mro_lookup(t, QN_STR("shuffle"));
            PyObject* choice = qn::mro_lookup(t, QN_STR("choice"));
            PyObject* randbelow = qn::mro_lookup(t, QN_STR("_randbelow"));
            PyObject* getrandbits = qn::mro_lookup(t, QN_STR("getrandbits"));
            PyObject* getstate = qn::mro_lookup(bt, QN_STR("getstate"));
            PyObject* setstate = qn::mro_lookup(bt, QN_STR("setstate"));
            // The names are checked too, since a method replaced before this first look would
            // otherwise be taken as the standard one. The function found under _randbelow carries
            // a different __qualname__.
            if (shuffle && choice && randbelow && getrandbits && getstate && setstate &&
                getrandbits == qn::mro_lookup(bt, QN_STR("getrandbits")) && named(shuffle, "Random.shuffle") &&
                named(choice, "Random.choice") && named(randbelow, "Random._randbelow_with_getrandbits")) {
                r.Random = t;
                r.shuffle = shuffle;
                r.choice = choice;
                r.randbelow = randbelow;
                r.getrandbits = getrandbits;
                r.getstate = getstate;
                r.setstate = setstate;
                Py_INCREF(cls);  // kept for the life of the process
                for (PyObject* o : {shuffle, choice, randbelow, getrandbits, getstate, setstate}) Py_INCREF(o);
                r.usable = true;
            }
        }
        Py_XDECREF(random);
        Py_XDECREF(base);
        Py_XDECREF(cls);
        Py_XDECREF(bcls);
        PyErr_Clear();
        return r;
    }();
    return s;
}

// An instance drawing as the standard Random does.
bool standard_instance(PyObject* o) {
    const Standard& s = standard();
    // Subclasses pass as long as the four lookups below still find the standard objects;
    // overriding just one of them sends the generator to its own Python methods.
    if (!s.usable || !PyType_IsSubtype(Py_TYPE(o), s.Random)) return false;
    PyTypeObject* t = Py_TYPE(o);
    return qn::mro_lookup(t, QN_STR("shuffle")) == s.shuffle.ptr() &&
           qn::mro_lookup(t, QN_STR("choice")) == s.choice.ptr() &&
           qn::mro_lookup(t, QN_STR("_randbelow")) == s.randbelow.ptr() &&
           qn::mro_lookup(t, QN_STR("getrandbits")) == s.getrandbits.ptr();
}

// The Random instance behind a module's shuffle and choice when both are its
// standard methods (the module random), else null.
PyObject* module_instance(PyObject* module) {
    const Standard& s = standard();
    if (!s.usable) return nullptr;
    PyObject* owner = nullptr;
    for (PyObject* name : {QN_STR("shuffle"), QN_STR("choice")}) {
        PyObject* m = PyObject_GetAttr(module, name);
        if (!m) {
            PyErr_Clear();
            return nullptr;
        }
        // Both names must be bound methods of one and the same instance, because a single state is
        // loaded and written back.
        bool ok = PyMethod_Check(m) &&
                  PyMethod_GET_FUNCTION(m) == (name == QN_STR("shuffle") ? s.shuffle.ptr() : s.choice.ptr()) &&
                  (!owner || PyMethod_GET_SELF(m) == owner);
        if (ok) owner = PyMethod_GET_SELF(m);
        Py_DECREF(m);  // the module keeps the method and so its instance alive
        if (!ok) return nullptr;
    }
    // Matching shuffle and choice are not enough: the instance's type may still override
    // _randbelow or getrandbits.
    return standard_instance(owner) ? owner : nullptr;
}

}  // namespace

bool Rng::native() {
    if (mode_ >= 0) return mode_ == 1;
    // Set before anything can fail, so an early return or an error leaves this object on Python
    // calls for good.
    mode_ = 0;
    PyObject* g = gen_.ptr();
    PyObject* owner = PyModule_Check(g) ? module_instance(g) : (standard_instance(g) ? g : nullptr);
    if (!owner) return false;
    // The base class's getstate gives a flat tuple of 625 integers, the 624 words and then the
    // index, without the extra fields that Random.getstate wraps around it.
    nb::object st = call(standard().getstate, nb::handle(owner));
    if (!PyTuple_Check(st.ptr()) || PyTuple_GET_SIZE(st.ptr()) != MersenneTwister::N + 1) return false;
    for (int i = 0; i <= MersenneTwister::N; ++i) {
        unsigned long v = PyLong_AsUnsignedLong(PyTuple_GET_ITEM(st.ptr(), i));
        // The maximum value can also be a real result, so only a pending error marks failure.
        if (v == (unsigned long)-1 && PyErr_Occurred()) throw_error();
        if (i < MersenneTwister::N) mt_.state[i] = (uint32_t)v;
        else mt_.index = (int)v;
    }
    // Holds a reference so that the instance is still there when sync() writes to it.
    owner_ = nb::borrow(owner);
    mode_ = 1;
    return true;
}

void Rng::sync(bool report) noexcept {
    if (mode_ != 1) return;
    PyObject *type, *value, *tb;
    // Sets a pending error aside, since the calls below must not run with one set.
    PyErr_Fetch(&type, &value, &tb);
    PyObject* st = PyTuple_New(MersenneTwister::N + 1);
    bool ok = st != nullptr;
    for (int i = 0; ok && i <= MersenneTwister::N; ++i) {
        PyObject* v = PyLong_FromUnsignedLong(i < MersenneTwister::N ? mt_.state[i] : (unsigned long)mt_.index);
        // The tuple takes over the reference to v. After a failure the remaining slots stay null,
        // which releasing the tuple allows.
        if (!v) ok = false;
        else PyTuple_SET_ITEM(st, i, v);
    }
    PyObject* r = ok ? PyObject_CallFunctionObjArgs(standard().setstate.ptr(), owner_.ptr(), st, nullptr) : nullptr;
    Py_XDECREF(st);
    Py_XDECREF(r);
    // The earlier error wins over a failure of the write, whatever `report` says.
    if (type) {
        PyErr_Clear();
        PyErr_Restore(type, value, tb);
    } else if (!report) {
        PyErr_Clear();
    }
    mode_ = -1;  // written back; a further draw reads the state again
}

void Rng::shuffle(nb::handle seq) {
    if (!native()) {
        call_method(gen_, QN_STR("shuffle"), seq);
        return;
    }
    PyObject* x = seq.ptr();
    // Subclasses of list may override item access, so they take the general path below.
    if (PyList_CheckExact(x)) {
        // The pointer stays valid through the loop because drawing runs no Python code that could
        // resize the list.
        PyObject** items = ((PyListObject*)x)->ob_item;
        // Walks down from the end, drawing j from 0 to i inclusive: three items draw below(3),
        // then below(2). Lists of zero or one item draw nothing.
        for (Py_ssize_t i = PyList_GET_SIZE(x) - 1; i >= 1; --i) {
            Py_ssize_t j = (Py_ssize_t)mt_.below((uint64_t)i + 1);
            std::swap(items[i], items[j]);
        }
        return;
    }
    // Any other mutable sequence: x[i], x[j] = x[j], x[i].
    Py_ssize_t n = PyObject_Length(x);
    if (n < 0) throw_error();
    for (Py_ssize_t i = n - 1; i >= 1; --i) {
        Py_ssize_t j = (Py_ssize_t)mt_.below((uint64_t)i + 1);
        nb::object ki = int_(i), kj = int_(j);
        // x[j] is read before x[i], and x[i] written before x[j], in the order Python evaluates
        // the swap; a sequence with its own item methods can observe it.
        nb::object xj = check(PyObject_GetItem(x, kj.ptr()));
        nb::object xi = check(PyObject_GetItem(x, ki.ptr()));
        check(PyObject_SetItem(x, ki.ptr(), xj.ptr()));
        check(PyObject_SetItem(x, kj.ptr(), xi.ptr()));
    }
}

nb::object Rng::choice(nb::handle seq) {
    if (!native()) return call_method(gen_, QN_STR("choice"), seq);
    Py_ssize_t n = PyObject_Length(seq.ptr());
    if (n < 0) throw_error();
    // Raised before drawing, as below() needs n >= 1; the state does not advance.
    if (n == 0) raise(PyExc_IndexError, "Cannot choose from an empty sequence");
    nb::object k = int_((long long)mt_.below((uint64_t)n));
    return check(PyObject_GetItem(seq.ptr(), k.ptr()));
}

}  // namespace qn
