// Errors, names, imports, class building and text output.
#include <charconv>
#include <stdexcept>

#include "qn.hpp"

namespace qn {

// ---------------------------------------------------------------- errors

void raise(nb::handle type, std::string_view msg) {
    // The message becomes a str and the exception's single argument; throw_error() then turns the
    // pending Python error into a C++ exception. If the str cannot be made, that failure is thrown
    // instead.
    PyObject* m = PyUnicode_FromStringAndSize(msg.data(), (Py_ssize_t)msg.size());
    if (!m) throw_error();
    PyErr_SetObject(type.ptr(), m);
    Py_DECREF(m);
    throw_error();
}

void raise(PyObject* type, std::string_view msg) { raise(nb::handle(type), msg); }

void raise_obj(nb::handle type, nb::handle arg) {
    PyErr_SetObject(type.ptr(), arg.ptr());
    throw_error();
}

static std::string utf8(PyObject* s) {
    // Takes over the reference to `s`, so a PyObject_Str() result can be passed in directly; null
    // means that call failed and left its error set.
    if (!s) throw_error();
    Py_ssize_t n;
    const char* p = PyUnicode_AsUTF8AndSize(s, &n);
    if (!p) {
        // Lone surrogates: keep the message readable rather than fail.
        PyErr_Clear();
        PyObject* b = PyUnicode_AsEncodedString(s, "utf-8", "backslashreplace");
        Py_DECREF(s);
        if (!b) throw_error();
        std::string out(PyBytes_AS_STRING(b), (size_t)PyBytes_GET_SIZE(b));
        Py_DECREF(b);
        return out;
    }
    // `p` points into storage owned by `s`, so the bytes are copied before the reference is
    // dropped.
    std::string out(p, (size_t)n);
    Py_DECREF(s);
    return out;
}

std::string str(nb::handle x) { return utf8(PyObject_Str(x.ptr())); }
std::string repr(nb::handle x) { return utf8(PyObject_Repr(x.ptr())); }
std::string type_str(nb::handle x) { return utf8(PyObject_Str((PyObject*)Py_TYPE(x.ptr()))); }

// ---------------------------------------------------------------- names

nb::object import(const char* module) {
    nb::str name(module);
    PyObject* m = PyImport_GetModule(name.ptr());
    if (m && m != Py_None) return nb::steal(m);
    Py_XDECREF(m);
    // Null means either "not in sys.modules" or a failed lookup; the error indicator tells them
    // apart.
    if (PyErr_Occurred()) throw_error();
    // Not loaded (or blocked with None, which the import machinery reports).
    return check(PyImport_ImportModule(module));
}

// getattr(module, name), or the ImportError of `from source import name`.
static nb::object imported_name(nb::handle module, const char* source, nb::handle name) {
    PyObject* v = PyObject_GetAttr(module.ptr(), name.ptr());
    if (!v) {
        // Other errors, such as one raised by a module-level __getattr__, pass through unchanged.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_error();
        PyErr_Clear();
        raise(PyExc_ImportError, "cannot import name '" + str(name) + "' from '" + source + "'");
    }
    return nb::steal(v);
}

nb::object from_import(const char* source, nb::handle name) { return imported_name(import(source), source, name); }

void from_import(nb::handle module, const char* source, std::initializer_list<const char*> names) {
    nb::object m = import(source);
    for (const char* n : names) check(PyObject_SetAttrString(module.ptr(), n, imported_name(m, source, nb::str(n)).ptr()));
}

void* capsule(const char* module, const char* name) {
    nb::object cap = getattr(import(module), QN_STR("_C_API"));
    // The pointer belongs to the capsule and `cap` is dropped on return, so it stays valid only
    // while something else, such as the module's _C_API attribute, holds the capsule.
    void* p = PyCapsule_GetPointer(cap.ptr(), name);
    if (!p) throw_error();
    return p;
}

nb::handle Late::get() {
    // Hot where a step asks once per item (a pool registering each
    // variable): while sys.modules holds the module it had, it is found
    // with a name made once, where import() makes and hashes it anew.
    if (!key_) key_ = check(PyUnicode_InternFromString(module_)).release().ptr();
    // The handle returned is borrowed from value_. While the module object stays the same, the
    // cached value is returned even if the module has since rebound the name.
    if (mod_ && value_) {
        PyObject* known = PyImport_GetModule(key_);
        if (!known && PyErr_Occurred()) throw_error();
        Py_XDECREF(known);  // still held by sys.modules when it is mod_
        if (known == mod_) return value_;
    }
    nb::object m = import(module_);
    if (m.ptr() == mod_ && value_) return value_;
    // Looked up before the old references go, so a failure here throws with the previous pair
    // still in place.
    nb::object v = imported_name(m, module_, nb::str(name_));
    Py_XDECREF(mod_);
    Py_XDECREF(value_);
    mod_ = m.release().ptr();
    value_ = v.release().ptr();
    return value_;
}

bool resolves_to(nb::handle self, PyObject* name, nb::handle native) {
    return qn::mro_lookup(Py_TYPE(self.ptr()), name) == native.ptr();
}

// ---------------------------------------------------------------- classes

static nb::object module_name_of(nb::handle module) { return getattr(module, QN_STR("__name__")); }

Class::Class(nb::handle module, const char* name, std::initializer_list<nb::handle> bases, const char* doc,
             nb::handle meta, const char* qualname)
    : module_(nb::borrow(module)), name_(name), qualname_(qualname ? qualname : name) {
    module_name_ = str(module_name_of(module));
    bases_ = check(PyTuple_New((Py_ssize_t)bases.size()));
    Py_ssize_t i = 0;
    for (nb::handle b : bases) PyTuple_SET_ITEM(bases_.ptr(), i++, Py_NewRef(b.ptr()));
    if (meta) {
        meta_ = nb::borrow(meta);
    } else {
        // The most derived metaclass of the bases, as a class statement picks.
        PyObject* winner = (PyObject*)&PyType_Type;
        // With bases whose metaclasses are type and ABCMeta, ABCMeta wins as the subtype, in
        // either order. Two metaclasses of which neither derives from the other raise the
        // conflict; no bases leaves type.
        for (nb::handle b : bases) {
            PyObject* t = (PyObject*)Py_TYPE(b.ptr());
            if (PyType_IsSubtype((PyTypeObject*)winner, (PyTypeObject*)t)) continue;
            if (PyType_IsSubtype((PyTypeObject*)t, (PyTypeObject*)winner)) {
                winner = t;
                continue;
            }
            raise(PyExc_TypeError, "metaclass conflict for class " + name_);
        }
        meta_ = nb::borrow(winner);
    }
    // __prepare__ may return a mapping that is not a dict, hence PyObject_SetItem for the entries.
    ns_ = call_method(meta_, QN_STR("__prepare__"), nb::str(name), bases_);
    check(PyObject_SetItem(ns_.ptr(), QN_STR("__module__"), nb::str(module_name_.c_str()).ptr()));
    check(PyObject_SetItem(ns_.ptr(), QN_STR("__qualname__"), nb::str(qualname_.c_str()).ptr()));
    if (doc) check(PyObject_SetItem(ns_.ptr(), QN_STR("__doc__"), nb::str(doc).ptr()));
}

void Class::fill(FnSpec& desc) const {
    // Must run before the function is made, since make_function() copies these fields. A method
    // "f" of class "A" becomes "A.f" unless the spec brings its own qualified name.
    desc.module = module_name_;
    if (desc.qualname.empty()) desc.qualname = qualname_ + "." + desc.name;
    // `globals` is a handle without a reference of its own; the dict lives on because module_
    // keeps the module alive.
    if (!desc.globals) desc.globals = getattr(module_, QN_STR("__dict__"));
}

Class& Class::add(const char* name, nb::object value) {
    // Once the class exists, `type` has copied the namespace, so a late member has to be set on
    // the class itself. Such a plain setattr does not trigger __set_name__.
    if (cls_.is_valid())
        setattr(cls_, nb::str(name).ptr(), value);
    else
        check(PyObject_SetItem(ns_.ptr(), nb::str(name).ptr(), value.ptr()));
    return *this;
}

nb::object Class::member(const char* name) const {
    // Reads the class's own dict rather than using getattr, so a staticmethod or property comes
    // back as the stored descriptor, and an inherited name is a KeyError.
    if (cls_.is_valid())
        return check(PyObject_GetItem(((PyTypeObject*)cls_.ptr())->tp_dict, nb::str(name).ptr()));
    return check(PyObject_GetItem(ns_.ptr(), nb::str(name).ptr()));
}

nb::object Class::finish() {
    if (cls_.is_valid()) return cls_;
    cls_ = call(meta_, nb::str(name_.c_str()), bases_, ns_);
    // A nested class, say name "Inner" with qualified name "Outer.Inner", is not bound in the
    // module; the caller attaches it to its outer class.
    if (qualname_ == name_) check(PyObject_SetAttrString(module_.ptr(), name_.c_str(), cls_.ptr()));
    return cls_;
}

nb::object exception(nb::handle module, const char* name, nb::handle base, const char* doc) {
    nb::dict ns;
    ns["__module__"] = module_name_of(module);
    ns["__qualname__"] = nb::str(name);
    if (doc) ns["__doc__"] = nb::str(doc);
    nb::object bases = nb::make_tuple(base);
    nb::object cls = call(nb::handle((PyObject*)&PyType_Type), nb::str(name), bases, ns);
    check(PyObject_SetAttrString(module.ptr(), name, cls.ptr()));
    return cls;
}

// ---------------------------------------------------------------- text output

TextOut::TextOut(nb::handle stream, size_t chunk) : chunk_(chunk) {
    if (stream.is_none()) {
        PyObject* out = PySys_GetObject("stdout");  // borrowed
        if (!out) raise(PyExc_RuntimeError, "lost sys.stdout");
        stream = out;
    }
    write_ = getattr(stream, QN_STR("write"));
    // The size is checked after appending, so the buffer can pass chunk_; the 256 spare bytes let
    // short pieces do so without a reallocation.
    buf_.reserve(chunk_ + 256);
}

TextOut::~TextOut() = default;

void TextOut::put_int(long long v) {
    // The longest value, -9223372036854775808, takes 20 characters, so to_chars cannot run out of
    // room and its error code is not checked.
    char tmp[24];
    auto r = std::to_chars(tmp, tmp + sizeof tmp, v);
    put(std::string_view(tmp, size_t(r.ptr - tmp)));
}

void TextOut::put_text(nb::handle s) {
    Py_ssize_t n;
    const char* p = PyUnicode_AsUTF8AndSize(s.ptr(), &n);
    if (p) {
        put(std::string_view(p, (size_t)n));
        return;
    }
    // Not encodable as UTF-8 (lone surrogates): hand the object over as is.
    PyErr_Clear();
    // Buffered text goes out first, or this string would overtake what was put before it.
    flush();
    call(write_, s);
}

void TextOut::put_str(nb::handle o) {
    long long v;
    if (small_int(o.ptr(), v)) {
        put_int(v);
    } else if (PyUnicode_CheckExact(o.ptr())) {
        put_text(o);
    } else {
        nb::object s = check(PyObject_Str(o.ptr()));
        put_text(s);
    }
}

void TextOut::put_d(nb::handle o) {
    long long v;
    if (small_int_like(o.ptr(), v)) {
        put_int(v);
        return;
    }
    // The one-element tuple keeps `%` from unpacking `o` when it is itself a tuple. Ints too big
    // for a long long also come this way.
    nb::object args = nb::make_tuple(o);
    nb::object s = check(PyUnicode_Format(nb::str("%d").ptr(), args.ptr()));
    put_text(s);
}

void TextOut::flush_on_error() noexcept {
    if (buf_.empty()) return;
    PyObject *type, *value, *tb;
    // Sets aside a pending Python error during the write and puts it back afterwards. Plain C-API
    // calls are used because a C++ exception leaving a noexcept function would end the process.
    PyErr_Fetch(&type, &value, &tb);
    PyObject* s = PyUnicode_DecodeUTF8(buf_.data(), (Py_ssize_t)buf_.size(), "surrogatepass");
    buf_.clear();
    PyObject* r = s ? PyObject_CallOneArg(write_.ptr(), s) : nullptr;
    Py_XDECREF(s);
    Py_XDECREF(r);
    PyErr_Clear();
    PyErr_Restore(type, value, tb);
}

void TextOut::flush() {
    if (buf_.empty()) return;
    // Writing a big text is a long native loop: let Ctrl-C in between chunks.
    if (PyErr_CheckSignals() < 0) throw_error();
    nb::object s = check(PyUnicode_DecodeUTF8(buf_.data(), (Py_ssize_t)buf_.size(), "surrogatepass"));
    // Cleared before the write, so that if write() fails, flush_on_error() does not send the same
    // text twice.
    buf_.clear();
    call(write_, s);
}

}  // namespace qn
