// Native functions: signature text, argument binding and the trampoline that
// turns C++ exceptions into Python errors.
#include <charconv>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "qn.hpp"

namespace qn {

namespace {

// The numbers equal those of inspect's parameter kinds, and make_function() stores them as ints in
// the function's parameter tuples.
enum Kind { POSITIONAL_ONLY = 0, POSITIONAL_OR_KEYWORD = 1, VAR_POSITIONAL = 2, KEYWORD_ONLY = 3, VAR_KEYWORD = 4 };

const QnAPI* api() {
    // Looked up at the first call and then kept. If the lookup or the version check throws, the
    // static stays uninitialised and the next call tries again.
    static const QnAPI* a = [] {
        auto* p = static_cast<const QnAPI*>(capsule("quelmor._native", kNativeCapsule));
        if (p->version != QN_API_VERSION) throw std::runtime_error("quelmor._native version mismatch");
        return p;
    }();
    return a;
}

// Copying a Param leaves the reference counts alone. The references are released by ~FnData, so a
// Param that owns them must sit in just one FnData, once.
struct Param {
    PyObject* name;  // interned, owned
    int kind;
    PyObject* def;  // owned, nullptr when required
};

// What a call needs in order to bind its arguments, worked out once by make_function(). For "a, b,
// c=1, *args, d, **kw" n_positional is 3, n_required_pos is 2, var_pos is 3 and var_kw is 5.
// Positional parameters come first in `params`, which lets bind() copy argument i straight into
// slot i.
struct FnData {
    std::vector<Param> params;
    Py_ssize_t n_positional = 0;  // parameters that take positional arguments
    Py_ssize_t n_posonly = 0;
    int var_pos = -1, var_kw = -1;
    Py_ssize_t n_required_pos = 0;
    std::string qualname;
    Impl impl;
    bool with_state = false;  // slots[0] is the function's state

    ~FnData() {
        for (auto& p : params) {
            Py_XDECREF(p.name);
            Py_XDECREF(p.def);
        }
    }
};

void free_data(void* d) { delete static_cast<FnData*>(d); }

// ------------------------------------------------------------ signature text

class SigParser {
public:
    // Keeps a reference to the spec, which therefore has to outlive the parser; a null signature
    // is read as one without parameters.
    SigParser(const FnSpec& desc) : desc_(desc), s_(desc.sig ? desc.sig : "") {}

    // The four vectors run in parallel, with one entry per parameter in signature order.
    struct Out {
        std::vector<std::string> names;
        std::vector<int> kinds;
        std::vector<nb::object> defaults;     // null when absent
        std::vector<nb::object> annotations;  // null when absent
        nb::object ret;                       // null when absent
    };

    Out parse() {
        Out out;
        // `kind` is what a plain name gets at this point of the text. In "a, /, b, *, c" a is
        // recorded as positional-or-keyword and turned positional-only by the slash, b stays
        // positional-or-keyword, and c comes out keyword-only because the star changed `kind`.
        int kind = POSITIONAL_OR_KEYWORD;
        skip();
        while (pos_ < s_.size() && !at("->")) {
            // Tested before the single star, which would match the first character of "**" as
            // well.
            if (at("**")) {
                pos_ += 2;
                add(out, ident(), VAR_KEYWORD);
            } else if (at("*")) {
                pos_ += 1;
                skip();
                // A bare star adds no parameter of its own; it just makes the names after it
                // keyword-only.
                if (peek() == ',' || pos_ >= s_.size() || at("->")) {
                    kind = KEYWORD_ONLY;
                } else {
                    add(out, ident(), VAR_POSITIONAL);
                    kind = KEYWORD_ONLY;
                }
            } else if (at("/")) {
                pos_ += 1;
                // The slash works backwards, on the parameters recorded so far.
                for (auto& k : out.kinds)
                    if (k == POSITIONAL_OR_KEYWORD) k = POSITIONAL_ONLY;
            } else {
                add(out, ident(), kind);
            }
            skip();
            // A trailing comma is accepted, since the loop condition then finds the end of the
            // text or the arrow.
            if (peek() == ',') {
                ++pos_;
                skip();
            } else if (pos_ < s_.size() && !at("->")) {
                fail("expected ','");
            }
        }
        if (at("->")) {
            pos_ += 2;
            out.ret = annotation();
            skip();
            if (pos_ != s_.size()) fail("unexpected text after the return annotation");
        }
        // Objects in `defaults` are matched to the "$" signs by position, so a leftover means the
        // two have drifted apart. The opposite case, too few objects, fails in default_value().
        if (next_default_ != desc_.defaults.size()) fail("unused default objects");
        return out;
    }

private:
    void add(Out& out, std::string name, int kind) {
        skip();
        nb::object ann, def;
        // The annotation comes before the default, as in Python source; an absent one is stored as
        // a null object to keep the vectors in step.
        if (peek() == ':') {
            ++pos_;
            ann = annotation();
            skip();
        }
        if (peek() == '=') {
            ++pos_;
            if (kind == VAR_POSITIONAL || kind == VAR_KEYWORD) fail("default on a variadic parameter");
            def = default_value();
        }
        out.names.push_back(std::move(name));
        out.kinds.push_back(kind);
        out.defaults.push_back(def);
        out.annotations.push_back(ann);
    }

    [[noreturn]] void fail(const char* what) {
        throw std::runtime_error(std::string("bad signature of ") + desc_.name + " (" + what + " at " +
                                 std::to_string(pos_) + "): " + s_);
    }
    void skip() {
        while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\n' || s_[pos_] == '\t')) ++pos_;
    }
    // Returns a null character at the end of the text, so callers can compare without a bounds
    // check.
    char peek() const { return pos_ < s_.size() ? s_[pos_] : '\0'; }
    // compare() accepts pos_ equal to the length, where it finds no match, but throws beyond it;
    // pos_ must not run past the end.
    bool at(const char* t) const { return s_.compare(pos_, std::strlen(t), t) == 0; }
    static bool ident_char(char c) { return std::isalnum((unsigned char)c) || c == '_'; }

    std::string ident() {
        skip();
        size_t b = pos_;
        while (pos_ < s_.size() && ident_char(s_[pos_])) ++pos_;
        if (b == pos_) fail("expected a name");
        return s_.substr(b, pos_ - b);
    }

    nb::object quoted() {
        // Starts on the opening quote and ends after the closing one. There are no escapes: a
        // backslash is an ordinary character, and the text cannot contain its own kind of quote.
        char q = s_[pos_++];
        size_t b = pos_;
        while (pos_ < s_.size() && s_[pos_] != q) ++pos_;
        if (pos_ >= s_.size()) fail("unterminated string");
        std::string text = s_.substr(b, pos_ - b);
        ++pos_;
        return check(PyUnicode_FromStringAndSize(text.data(), (Py_ssize_t)text.size()));
    }

    nb::object resolve(const std::string& name) {
        if (name == "None") return nb::none();
        // The spec's globals come first, so a name defined in the module hides one of the same
        // name in typing or builtins. Without such an entry, "List" is found in typing and "int"
        // in builtins.
        if (desc_.globals) {
            PyObject* v = PyDict_GetItemString(desc_.globals.ptr(), name.c_str());
            if (v) return nb::borrow(v);
        }
        nb::object typing = import("typing");
        if (PyObject_HasAttrString(typing.ptr(), name.c_str())) return typing.attr(name.c_str());
        nb::object builtins = import("builtins");
        if (PyObject_HasAttrString(builtins.ptr(), name.c_str())) return builtins.attr(name.c_str());
        fail(("unknown name " + name).c_str());
    }

    // type := primary ('|' primary)*
    nb::object annotation() {
        nb::object t = primary();
        skip();
        while (peek() == '|') {
            ++pos_;
            // Evaluates the operator as Python would, from left to right: "A | B | C" is (A | B) |
            // C.
            t = check(PyNumber_Or(t.ptr(), primary().ptr()));
            skip();
        }
        return t;
    }

    // primary := quoted | '...' | '[' list ']' | dotted name ('[' args ']')*
    nb::object primary() {
        skip();
        char c = peek();
        if (c == '\'' || c == '"') return quoted();
        if (at("...")) {
            pos_ += 3;
            return nb::borrow(Py_Ellipsis);
        }
        // A bracketed list stands for itself, as the argument list in Callable[[int], str] does.
        if (c == '[') {
            ++pos_;
            nb::list items;
            skip();
            // Text that ends inside the brackets does not loop forever: peek() gives a null
            // character, and either the missing bracket or the missing name is reported.
            while (peek() != ']') {
                items.append(annotation());
                skip();
                if (peek() == ',') ++pos_, skip();
                else if (peek() != ']') fail("expected ']'");
            }
            ++pos_;
            return items;
        }
        nb::object t = resolve(ident());
        while (peek() == '.') {
            ++pos_;
            t = t.attr(ident().c_str());
        }
        skip();
        while (peek() == '[') {
            ++pos_;
            std::vector<nb::object> args;
            skip();
            while (peek() != ']') {
                args.push_back(annotation());
                skip();
                if (peek() == ',') ++pos_, skip();
                else if (peek() != ']') fail("expected ']'");
            }
            ++pos_;
            nb::object key;
            // Follows Python's subscription: List[int] passes int itself as the key, while
            // Dict[str, int] passes the tuple (str, int).
            if (args.size() == 1) {
                key = args[0];
            } else {
                key = check(PyTuple_New((Py_ssize_t)args.size()));
                // PyTuple_SET_ITEM steals a reference, which release() gives up from the vector.
                for (size_t i = 0; i < args.size(); ++i) PyTuple_SET_ITEM(key.ptr(), i, args[i].release().ptr());
            }
            t = check(PyObject_GetItem(t.ptr(), key.ptr()));
            skip();
        }
        return t;
    }

    nb::object default_value() {
        skip();
        char c = peek();
        // Objects are handed out in reading order, so the second "$" of a signature gets
        // defaults[1].
        if (c == '$') {
            ++pos_;
            if (next_default_ >= desc_.defaults.size()) fail("missing default object");
            return desc_.defaults[next_default_++];
        }
        if (c == '\'' || c == '"') return quoted();
        if (at("()")) {
            pos_ += 2;
            return check(PyTuple_New(0));
        }
        if (c == '-' || std::isdigit((unsigned char)c)) {
            size_t b = pos_++;
            while (pos_ < s_.size() && (std::isalnum((unsigned char)s_[pos_]) || s_[pos_] == '.' || s_[pos_] == '_'))
                ++pos_;
            std::string t = s_.substr(b, pos_ - b);
            // The test for x keeps hexadecimal numbers out of the float branch: "0x1E" contains an
            // E but is the int 30. Base 0 below makes PyLong_FromString honour such prefixes.
            if (t.find_first_of(".eE") != std::string::npos && t.find_first_of("xX") == std::string::npos)
                return check(PyFloat_FromString(nb::str(t.c_str()).ptr()));
            return check(PyLong_FromString(t.c_str(), nullptr, 0));
        }
        std::string name = ident();
        if (name == "None") return nb::none();
        if (name == "True") return nb::borrow(Py_True);
        if (name == "False") return nb::borrow(Py_False);
        fail("defaults other than literals are given as $");
    }

    const FnSpec& desc_;
    std::string s_;
    size_t pos_ = 0;
    size_t next_default_ = 0;
};

// ------------------------------------------------------------ binding

constexpr Py_ssize_t kStackSlots = 16;

[[noreturn]] void type_error(const std::string& msg) { raise(PyExc_TypeError, msg); }

// Gives "1 positional argument" but "0 positional arguments" and "2 positional arguments".
std::string plural(Py_ssize_t n, const char* what) {
    return std::to_string(n) + " " + what + (n == 1 ? "" : "s");
}

// Binds the arguments of one call into `slots` (borrowed, except the
// variadic containers, which are returned in `owned`).
void bind(const FnData& d, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** slots,
          nb::object* owned) {
    const Py_ssize_t np = (Py_ssize_t)d.params.size();
    // Null marks a parameter that has no value yet; the checks for duplicate and missing arguments
    // below both rely on it.
    for (Py_ssize_t i = 0; i < np; ++i) slots[i] = nullptr;

    // With "a, b=1, *rest" and the arguments 7, 8, 9, n_positional is 2, so 7 and 8 go into the
    // first two slots and `rest` becomes the tuple (9,).
    Py_ssize_t take = nargs < d.n_positional ? nargs : d.n_positional;
    for (Py_ssize_t i = 0; i < take; ++i) slots[i] = args[i];
    if (nargs > d.n_positional) {
        if (d.var_pos < 0) {
            // For "a, b=1" called with three arguments the message reads "takes from 1 to 2
            // positional arguments but 3 were given".
            Py_ssize_t lo = d.n_required_pos, hi = d.n_positional;
            std::string takes = lo == hi ? plural(hi, "positional argument")
                                         : "from " + std::to_string(lo) + " to " + plural(hi, "positional argument");
            type_error(d.qualname + "() takes " + takes + " but " + std::to_string(nargs) +
                       (nargs == 1 ? " was" : " were") + " given");
        }
        owned[0] = check(PyTuple_New(nargs - d.n_positional));
        for (Py_ssize_t i = d.n_positional; i < nargs; ++i)
            PyTuple_SET_ITEM(owned[0].ptr(), i - d.n_positional, Py_NewRef(args[i]));
    }
    if (d.var_pos >= 0) {
        // Without surplus arguments the variadic parameter still receives a tuple, an empty one,
        // so its slot is not null.
        if (!owned[0].is_valid()) owned[0] = check(PyTuple_New(0));
        slots[d.var_pos] = owned[0].ptr();
    }
    if (d.var_kw >= 0) {
        owned[1] = check(PyDict_New());
        slots[d.var_kw] = owned[1].ptr();
    }

    if (kwnames) {
        Py_ssize_t nk = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < nk; ++k) {
            PyObject* key = PyTuple_GET_ITEM(kwnames, k);
            // In the vectorcall layout the keyword values follow the positional ones in the same
            // array, in the order of kwnames.
            PyObject* value = args[nargs + k];
            Py_ssize_t found = -1;
            // Parameter names are interned, and so are the keywords written in most calls, so
            // comparing pointers usually settles it. The second loop compares the text, for names
            // built at run time and passed with **.
            for (Py_ssize_t i = 0; i < np && found < 0; ++i)
                if (d.params[i].name == key) found = i;
            for (Py_ssize_t i = 0; i < np && found < 0; ++i)
                if (PyUnicode_Compare(d.params[i].name, key) == 0) found = i;
            if (found >= 0) {
                int kind = d.params[found].kind;
                // These parameters cannot be filled by name, so the keyword counts as unknown.
                // With "a, /, **kw" the call f(1, a=2) is therefore valid and puts {'a': 2} into
                // kw.
                if (kind == VAR_POSITIONAL || kind == VAR_KEYWORD || kind == POSITIONAL_ONLY) found = -1;
            }
            if (found < 0) {
                if (d.var_kw < 0)
                    type_error(d.qualname + "() got an unexpected keyword argument '" + str(key) + "'");
                check(PyDict_SetItem(owned[1].ptr(), key, value));
                continue;
            }
            // The slot was already filled, typically by a positional argument: "a, b" called as
            // f(1, a=2) ends here.
            if (slots[found]) type_error(d.qualname + "() got multiple values for argument '" + str(key) + "'");
            slots[found] = value;
        }
    }

    std::vector<std::string> missing_pos, missing_kw;
    for (Py_ssize_t i = 0; i < np; ++i) {
        // Variadic parameters were given their containers above, so they are not taken for missing
        // ones.
        if (slots[i]) continue;
        const Param& p = d.params[i];
        if (p.def) {
            // Borrowed from the FnData: calls share one default object, so a change made to a
            // mutable default shows in later calls, as with Python functions.
            slots[i] = p.def;
        } else if (p.kind == KEYWORD_ONLY) {
            missing_kw.push_back("'" + str(p.name) + "'");
        } else {
            missing_pos.push_back("'" + str(p.name) + "'");
        }
    }
    auto report = [&](std::vector<std::string>& names, const char* kind) {
        std::string list;
        for (size_t i = 0; i < names.size(); ++i) {
            // Two names are joined as 'a' and 'b', three as 'a', 'b', and 'c'.
            if (i) list += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
            list += names[i];
        }
        type_error(d.qualname + "() missing " + plural((Py_ssize_t)names.size(), kind) + ": " + list);
    };
    // type_error() does not return, so when both sorts are missing the positional ones are
    // reported.
    if (!missing_pos.empty()) report(missing_pos, "required positional argument");
    if (!missing_kw.empty()) report(missing_kw, "required keyword-only argument");
}

PyObject* trampoline(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    auto* f = reinterpret_cast<QnFunctionObject*>(self);
    auto* d = static_cast<FnData*>(f->data);
    // nargsf may carry the vectorcall offset flag in its top bit; the macro strips it to leave the
    // plain count.
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    try {
        const Py_ssize_t np = (Py_ssize_t)d->params.size();
        // Number of slots ahead of the parameters. With state, slots[0] holds it and parameter i
        // is found in slots[i + 1].
        const Py_ssize_t first = d->with_state ? 1 : 0;
        // The common call: positional arguments only, exactly one per
        // parameter, no variadics.
        if (!first && !kwnames && nargs == np && d->var_pos < 0 && d->var_kw < 0 && np == d->n_positional)
            return d->impl(const_cast<PyObject**>(args)).release().ptr();
        PyObject* stack[kStackSlots];
        std::unique_ptr<PyObject*[]> heap;
        PyObject** slots = stack;
        // The state takes up a slot too: 16 parameters fit on the stack without state, but 16 with
        // state need 17 slots and move to the heap.
        if (np + first > kStackSlots) {
            heap.reset(new PyObject*[np + first]);
            slots = heap.get();
        }
        if (first) slots[0] = f->state ? f->state : Py_None;
        // Declared here rather than in bind() because the slots merely borrow the variadic tuple
        // and dict, which must live until the implementation has returned.
        nb::object owned[2];
        bind(*d, args, nargs, kwnames, slots + first, owned);
        return d->impl(slots).release().ptr();
    } catch (nb::python_error& e) {
        // Puts the original Python exception back as it was thrown. The handlers run from specific
        // to general: the earlier types derive from std::exception, so the last handler would
        // catch them if it came first.
        e.restore();
    } catch (nb::builtin_exception& e) {
        // nanobind's own conversions (nb::cast) report through these.
        PyErr_SetString(PyExc_TypeError, e.what());
    } catch (std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    return nullptr;
}

}  // namespace

nb::object make_function(const FnSpec& desc, Impl impl, size_t arity, nb::handle state) {
    const QnAPI* a = api();
    SigParser::Out sig = SigParser(desc).parse();
    // Implementations read their slots by index without a bounds check, so a signature with fewer
    // names than the implementation has parameters would let it read past the filled slots. The
    // state is not counted in `arity`.
    if (sig.names.size() != arity)
        throw std::runtime_error(std::string("signature of ") + desc.name + " has " +
                                 std::to_string(sig.names.size()) + " parameters, its implementation " +
                                 std::to_string(arity));

    // Held by a unique_ptr until the function object takes over, so an exception in between frees
    // the names and defaults collected so far.
    auto data = std::make_unique<FnData>();
    data->qualname = desc.qualname.empty() ? desc.name : desc.qualname;
    data->impl = std::move(impl);
    data->with_state = state.is_valid();
    nb::object params = check(PyTuple_New((Py_ssize_t)sig.names.size()));
    nb::dict annotations;
    bool seen_default = false;
    for (size_t i = 0; i < sig.names.size(); ++i) {
        // Interning matters for speed as well: bind() compares keyword names by pointer first.
        Param p{PyUnicode_InternFromString(sig.names[i].c_str()), sig.kinds[i], nullptr};
        if (!p.name) throw_error();
        // Adds a reference for the Param, since the one in `sig` ends with this call.
        if (sig.defaults[i].is_valid()) p.def = sig.defaults[i].inc_ref().ptr();
        data->params.push_back(p);
        if (p.kind == POSITIONAL_ONLY || p.kind == POSITIONAL_OR_KEYWORD) {
            data->n_positional++;
            if (p.kind == POSITIONAL_ONLY) data->n_posonly++;
            // Required positional parameters must form an unbroken run at the start, which is what
            // makes n_required_pos usable as the lower bound in bind()'s message. Keyword-only
            // parameters are exempt: "a=1, *, b" is accepted.
            if (p.def) seen_default = true;
            else if (seen_default)
                throw std::runtime_error(std::string("non-default parameter after a default in ") + desc.name);
            else data->n_required_pos++;
        }
        if (p.kind == VAR_POSITIONAL) data->var_pos = (int)i;
        if (p.kind == VAR_KEYWORD) data->var_kw = (int)i;
        // The `empty` object from the API table fills the place of an absent default or
        // annotation, which keeps it distinct from an explicit None.
        nb::handle def = p.def ? nb::handle(p.def) : nb::handle(a->empty);
        nb::handle ann = sig.annotations[i].is_valid() ? nb::handle(sig.annotations[i]) : nb::handle(a->empty);
        if (sig.annotations[i].is_valid()) annotations[nb::handle(p.name)] = ann;
        PyTuple_SET_ITEM(params.ptr(), i,
                         nb::make_tuple(nb::handle(p.name), int_(p.kind), def, ann).release().ptr());
    }
    if (sig.ret.is_valid()) annotations["return"] = sig.ret;

    auto* f = reinterpret_cast<QnFunctionObject*>(a->function_type->tp_alloc(a->function_type, 0));
    if (!f) throw_error();
    // Owned by `fn` from here on, so an exception further down releases the new object.
    nb::object fn = nb::steal(reinterpret_cast<PyObject*>(f));
    f->vectorcall = a->vectorcall;
    f->call = trampoline;
    // `data` and `free_data` are set together, with nothing between them that can throw, as the
    // object now owns the FnData and needs the matching deleter.
    f->data = data.release();
    f->free_data = free_data;
    // A hidden signature affects introspection but not calls, because bind() works from the FnData
    // and not from this tuple.
    f->params = desc.hide_signature ? nullptr : params.release().ptr();
    f->return_annotation = Py_NewRef(sig.ret.is_valid() ? sig.ret.ptr() : a->empty);
    f->signature = nullptr;
    f->state = state.is_valid() ? Py_NewRef(state.ptr()) : nullptr;
    nb::dict dict;
    dict["__name__"] = nb::str(desc.name);
    dict["__qualname__"] = nb::str(desc.qualname.empty() ? desc.name : desc.qualname.c_str());
    dict["__module__"] = desc.module.empty() ? nb::none() : nb::object(nb::str(desc.module.c_str()));
    dict["__doc__"] = desc.doc ? nb::object(nb::str(desc.doc)) : nb::none();
    // Present even when empty, and includes "return" if the signature has a return annotation.
    dict["__annotations__"] = annotations;
    f->dict = dict.release().ptr();
    return fn;
}

}  // namespace qn
