// quelmor.modelling.exprlang: the expression text language. The lexer and
// the grammar are sly classes, built through sly's own metaclasses (their
// __prepare__ namespaces collect the token patterns and the `_`-decorated
// rules in order); the rule actions are native functions applying Python's
// own operators and the modelling constructors.
#include <string>
#include <vector>

#include "modelling/modelling_api.hpp"
#include "qn.hpp"
#include "qn_doc.hpp"
#include "qn_call.hpp"
#include "qn_pyobj.hpp"

namespace nb = nanobind;
using namespace qn;

namespace {

struct State {
    PyObject* module = nullptr;
    PyObject* Parser = nullptr;  // sly.Parser
    const modelling::ModellingAPI* api = nullptr;
    // Open parse_boolean_environment calls; each notes whether it opened
    // the modelling module's chain scope.
    std::vector<bool> scopes;
} st;

Late YaccProduction("sly.yacc", "YaccProduction");

// ------------------------------------------------------------ the lexer

const char* const kTokens[] = {"NAME",  "NUMBER", "NOT",  "XOR",   "TRUE",   "FALSE",   "AND",
                               "ANDAL", "OR",     "ORAL", "PLUS",  "TIMES",  "MINUS",   "DIVIDE",
                               "LTEQ",  "LT",     "GTEQ", "GT",    "IF",     "IMPLIES", "IFF",
                               "EQUALS", "POWER", "LPAREN", "RPAREN"};

// Tried in this order at each position; the first match wins.
const char* const kPatterns[][2] = {
    {"ANDAL", "AND"},    {"ORAL", "OR"},      {"TRUE", "True"},  {"FALSE", "False"},
    {"IMPLIES", "IMPLIES"}, {"NAME", R"([a-zA-Z][_a-zA-Z0-9]*)"}, {"NUMBER", R"(\d+)"},
    {"NOT", R"(\~)"},    {"AND", "&"},        {"XOR", R"(\^)"},  {"OR", R"(\|)"},
    {"IF", "->"},        {"IFF", "<->"},      {"EQUALS", "=="},  {"LTEQ", "<="},
    {"LT", "<"},         {"GTEQ", ">="},      {"GT", ">"},       {"PLUS", R"(\+)"},
    {"MINUS", "-"},      {"POWER", R"(\*\*)"}, {"TIMES", R"(\*)"}, {"DIVIDE", "/"},
    {"LPAREN", R"(\()"}, {"RPAREN", R"(\))"},
};

nb::object def_lexer(nb::handle m, nb::handle Lexer) {
    Class c(m, "ExprLangLexer", {Lexer}, docstring({"Lexer for boolean expressions."}).c_str());
    nb::object tokens = check(PySet_New(nullptr));
    for (const char* t : kTokens) check(PySet_Add(tokens.ptr(), nb::str(t).ptr()));
    c.attr("tokens", tokens);
    c.attr("ignore", nb::str(" \t"));
    for (auto& [name, pattern] : kPatterns) c.attr(name, nb::str(pattern));
    // A pattern bound first, then the method of the same name: sly joins
    // them into one rule.
    c.attr("ignore_newline", nb::str(R"(\n+)"));
    c.def({"ignore_newline", "self, t"}, [](nb::handle self, nb::handle t) {
        nb::object value = getattr(t, QN_STR("value"));
        nb::object lines = call_method(value, QN_STR("count"), nb::str("\n"));
        nb::object lineno = getattr(self, QN_STR("lineno"));
        setattr(self, QN_STR("lineno"), check(PyNumber_InPlaceAdd(lineno.ptr(), lines.ptr())));
    });
    c.def({"error", "self, t"}, [](nb::handle self, nb::handle t) {
        nb::object value = getattr(t, QN_STR("value"));
        nb::object ch = check(PySequence_GetItem(value.ptr(), 0));
        nb::object msg = check(PyNumber_Remainder(nb::str("Illegal character '%s'").ptr(), ch.ptr()));
        py_print(msg);
        nb::object index = getattr(self, QN_STR("index"));
        nb::object lineno = getattr(self, QN_STR("lineno"));
        setattr(self, QN_STR("index"), check(PyNumber_Add(index.ptr(), int_(1).ptr())));
        // Skipping the character would hand the grammar a different text.
        nb::object err = check(PyUnicode_FromFormat("Illegal character %R at line %S, index %S", ch.ptr(),
                                                      lineno.ptr(), index.ptr()));
        raise_obj(nb::handle(PyExc_ValueError), err);
    });
    return c.finish();
}

// ------------------------------------------------------------ the grammar

enum Act {
    STATEMENT, ADD, AND, XOR, OR, ANDAL, ORAL, SUB, NOT, MUL, DIV, POW, EQ, LE, LT, GE, GT,
    IF, IMPLIES, IFF, UMINUS, PAREN, NUMBER, TRUE_, FALSE_, NAME
};

struct Rule {
    const char* name;
    const char* production;
    Act act;
};

const Rule kRules[] = {
    {"statement", "expr", STATEMENT},
    {"expr", "expr PLUS expr", ADD},
    {"expr", "expr AND expr", AND},
    {"expr", "expr XOR expr", XOR},
    {"expr", "expr OR expr", OR},
    {"expr", "expr ANDAL expr", ANDAL},
    {"expr", "expr ORAL expr", ORAL},
    {"expr", "expr MINUS expr", SUB},
    {"expr", "NOT expr", NOT},
    {"expr", "expr TIMES expr", MUL},
    {"expr", "expr DIVIDE expr", DIV},
    {"expr", "expr POWER expr", POW},
    {"expr", "expr EQUALS expr", EQ},
    {"expr", "expr LTEQ expr", LE},
    {"expr", "expr LT expr", LT},
    {"expr", "expr GTEQ expr", GE},
    {"expr", "expr GT expr", GT},
    {"expr", "expr IF expr", IF},
    {"expr", "expr IMPLIES expr", IMPLIES},
    {"expr", "expr IFF expr", IFF},
    {"expr", "MINUS expr %prec UMINUS", UMINUS},
    {"expr", "LPAREN expr RPAREN", PAREN},
    {"expr", "NUMBER", NUMBER},
    {"expr", "TRUE", TRUE_},
    {"expr", "FALSE", FALSE_},
    {"expr", "NAME", NAME},
};

// The values of a production's symbols, read as p.<name> reads them.
class Production {
public:
    explicit Production(nb::handle p) : p_(p) {
        if (Py_TYPE(p.ptr()) == reinterpret_cast<PyTypeObject*>(YaccProduction.get().ptr())) {
            slice_ = getattr(p, QN_STR("_slice"));
            fast_ = PyList_CheckExact(slice_.ptr());
        }
    }
    // The parser's own production object: its symbols hold the only other
    // reference to each value.
    bool stack_owned() const { return fast_; }

    nb::object get(Py_ssize_t index, const char* name) {
        if (fast_ && index < PyList_GET_SIZE(slice_.ptr())) {
            nb::object symbol = nb::borrow(PyList_GET_ITEM(slice_.ptr(), index));
            return getattr(symbol, QN_STR("value"));
        }
        return getattr(p_, nb::str(name).ptr());
    }

private:
    nb::handle p_;
    nb::object slice_;
    bool fast_ = false;
};

const modelling::ModellingAPI* modelling_api() {
    if (!st.api) {
        // Only once the modelling module is loaded; the operands are its
        // nodes whenever growing a chain can matter.
        // sys.modules may have been replaced by any mapping: asked with `in`.
        nb::object modules = import("sys").attr("modules");
        if (!contains(modules, QN_STR("quelmor.modelling.modelling"))) return nullptr;
        auto* a = static_cast<const modelling::ModellingAPI*>(capsule("quelmor.modelling.modelling", modelling::kModellingCapsule));
        if (a->version != MODELLING_API_VERSION) raise(PyExc_ImportError, "quelmor.modelling.modelling version mismatch");
        st.api = a;
    }
    return st.api;
}

// The modelling module's entries for the values on the parse stack, with its
// scope opened for this parse_boolean_environment call; null outside one.
const modelling::ModellingAPI* scoped_api(Production& p) {
    if (st.scopes.empty() || !p.stack_owned()) return nullptr;
    const modelling::ModellingAPI* api = modelling_api();
    if (api && !st.scopes.back()) {
        api->chains_open();
        st.scopes.back() = true;
    }
    return api;
}

// a <op> b with Python's operator; inside parse_boolean_environment the
// parse stack's value `a` may be grown in place by the modelling module.
nb::object combine(Production& p, int op, nb::object a, nb::object b) {
    if (const modelling::ModellingAPI* api = scoped_api(p)) {
        // The symbol's value and `a` are this action's references.
        return check(api->owned_binary(op, a.ptr(), b.ptr(), 2));
    }
    switch (op) {
        case modelling::OWNED_ADD:
            return check(PyNumber_Add(a.ptr(), b.ptr()));
        case modelling::OWNED_AND:
            return check(PyNumber_And(a.ptr(), b.ptr()));
        case modelling::OWNED_XOR:
            return check(PyNumber_Xor(a.ptr(), b.ptr()));
        case modelling::OWNED_OR:
            return check(PyNumber_Or(a.ptr(), b.ptr()));
        default:
            return check(PyNumber_Multiply(a.ptr(), b.ptr()));
    }
}

// Plain numbers combine with Python's own operators, which is what the
// text asks for; only a power of ints can need far more than the text is
// long ('9**9**9' has some 370 million digits and would never come back),
// so one whose result would have more than kMaxPowerBits bits is refused
// before it is computed. Every other power, and the other operators, stay within a
// small multiple of their operands' sizes.
constexpr long long kMaxPowerBits = 1LL << 20;

// int.bit_length(x), whatever subclass x is of.
long long bit_length(nb::handle x) {
    static PyObject* method = nullptr;
    if (!method) method = check(PyObject_GetAttrString((PyObject*)&PyLong_Type, "bit_length")).release().ptr();
    nb::object n = check(PyObject_CallOneArg(method, x.ptr()));
    long long bits = PyLong_AsLongLong(n.ptr());
    if (bits == -1 && PyErr_Occurred()) throw_error();
    return bits;
}

std::string int_text(nb::handle x, long long bits) {
    if (bits <= 64) return str(nb::handle(check(PyNumber_ToBase(x.ptr(), 10)).ptr()));
    return "an int of " + std::to_string(bits) + " bits";
}

void check_power_size(nb::handle base, nb::handle exponent) {
    if (!PyLong_Check(base.ptr()) || !PyLong_Check(exponent.ptr())) return;
    long long base_bits = bit_length(base);
    if (base_bits <= 1) return;  // 0, 1 and -1: every power keeps their size
    int overflow = 0;
    long long e = PyLong_AsLongLongAndOverflow(exponent.ptr(), &overflow);
    if (e == -1 && PyErr_Occurred()) throw_error();
    // The result has more than (base_bits - 1) * e bits; a negative
    // exponent gives a float.
    if (overflow < 0 || (!overflow && e < (kMaxPowerBits + base_bits - 2) / (base_bits - 1))) return;
    long long exponent_bits = bit_length(exponent);
    raise(PyExc_OverflowError, "Integer power too large to compute: " + int_text(base, base_bits) + " ** " +
                                   int_text(exponent, exponent_bits) + " would have more than " +
                                   std::to_string(kMaxPowerBits) + " bits");
}

nb::object run(Act act, nb::handle self, nb::handle handle) {
    Production p(handle);
    auto binary = [&](int op) {
        nb::object a = p.get(0, "expr0");
        nb::object b = p.get(2, "expr1");
        return combine(p, op, std::move(a), std::move(b));
    };
    auto compare = [&](int op) {
        nb::object a = p.get(0, "expr0");
        nb::object b = p.get(2, "expr1");
        return check(PyObject_RichCompare(a.ptr(), b.ptr(), op));
    };
    auto node = [&](const char* cls) {
        nb::object a = p.get(0, "expr0");
        nb::object b = p.get(2, "expr1");
        return call(from_import("quelmor.modelling", nb::str(cls).ptr()), a, b);
    };
    switch (act) {
        case STATEMENT: {
            nb::object e = p.get(0, "expr");
            setattr(self, QN_STR("expression"), e);
            return p.get(0, "expr");
        }
        case ADD:
            return binary(modelling::OWNED_ADD);
        case AND:
        case ANDAL:
            return binary(modelling::OWNED_AND);
        case XOR:
            return binary(modelling::OWNED_XOR);
        case OR:
        case ORAL:
            return binary(modelling::OWNED_OR);
        case MUL:
            return binary(modelling::OWNED_MUL);
        case SUB: {
            nb::object a = p.get(0, "expr0"), b = p.get(2, "expr1");
            return check(PyNumber_Subtract(a.ptr(), b.ptr()));
        }
        case DIV: {
            nb::object a = p.get(0, "expr0"), b = p.get(2, "expr1");
            return check(PyNumber_TrueDivide(a.ptr(), b.ptr()));
        }
        case POW: {
            nb::object a = p.get(0, "expr0"), b = p.get(2, "expr1");
            check_power_size(a, b);
            return check(PyNumber_Power(a.ptr(), b.ptr(), Py_None));
        }
        case NOT:
            return check(PyNumber_Invert(p.get(1, "expr").ptr()));
        case UMINUS:
            return check(PyNumber_Negative(p.get(1, "expr").ptr()));
        case EQ:
            return compare(Py_EQ);
        case LE:
            return compare(Py_LE);
        case LT:
            return compare(Py_LT);
        case GE:
            return compare(Py_GE);
        case GT:
            return compare(Py_GT);
        case IF:
        case IMPLIES:
            return node("If");
        case IFF:
            return node("Iff");
        case PAREN: {
            nb::object properties = from_import("quelmor.modelling.modelling", QN_STR("ExpressionProperties"));
            nb::object Expression = from_import("quelmor.modelling.modelling", QN_STR("Expression"));
            nb::dict kw;
            kw["force_parenthesis"] = nb::borrow(Py_True);
            nb::object empty = check(PyTuple_New(0));
            nb::object mark = check(PyObject_Call(properties.ptr(), empty.ptr(), kw.ptr()));
            nb::object e = p.get(1, "expr");
            if (!is_instance(e, Expression)) e = call(getattr(Expression, QN_STR("_dispatch_element")), e);
            // The symbol's value and `e` are this action's references.
            if (const modelling::ModellingAPI* api = scoped_api(p)) return check(api->owned_group(e.ptr(), mark.ptr(), 2));
            return call_method(e, QN_STR("with_properties"), mark);
        }
        case NUMBER:
            return check(PyNumber_Long(p.get(0, "NUMBER").ptr()));
        case TRUE_:
            return getattr(from_import("quelmor.modelling", QN_STR("Bool")), QN_STR("TRUE"));
        case FALSE_:
            return getattr(from_import("quelmor.modelling", QN_STR("Bool")), QN_STR("FALSE"));
        case NAME: {
            nb::object Bool = from_import("quelmor.modelling", QN_STR("Bool"));
            nb::object name = p.get(0, "NAME");
            static PyObject* kwnames = Py_BuildValue("(s)", "name");
            PyObject* argv[] = {nullptr, name.ptr()};
            return check(PyObject_Vectorcall(Bool.ptr(), argv + 1, 0 | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
        }
    }
    return nb::none();
}

// What sly reads of a rule function's code object: where it is defined.
nb::object code_location(int line) {
    nb::dict kw;
    kw["co_filename"] = getattr(nb::handle(st.module), QN_STR("__file__"));
    kw["co_firstlineno"] = int_(line);
    nb::object empty = check(PyTuple_New(0));
    return check(PyObject_Call(import("types").attr("SimpleNamespace").ptr(), empty.ptr(), kw.ptr()));
}

nb::object def_parser(nb::handle m, nb::handle Parser, nb::handle lexer) {
    Class c(m, "ExprLangParser", {Parser},
            docstring({"ExprLangParser is a parser for boolean expressions.",
                       "It is based on the sly library and uses the ExprLangLexer as a lexer.",
                       "Takes into account the same precedence rules as Python."})
                .c_str());
    c.attr("tokens", getattr(lexer, QN_STR("tokens")));
    auto level = [](std::initializer_list<const char*> items) {
        nb::object t = check(PyTuple_New((Py_ssize_t)items.size()));
        Py_ssize_t i = 0;
        for (const char* s : items) PyTuple_SET_ITEM(t.ptr(), i++, nb::str(s).release().ptr());
        return t;
    };
    c.attr("precedence", nb::make_tuple(level({"nonassoc", "EQUALS", "LTEQ", "LT", "GTEQ", "GT"}),
                                        level({"left", "IFF"}), level({"left", "IF", "IMPLIES"}),
                                        level({"left", "PLUS", "MINUS"}), level({"left", "TIMES", "DIVIDE"}),
                                        level({"left", "OR", "ORAL"}), level({"left", "XOR"}),
                                        level({"left", "AND", "ANDAL"}), level({"right", "UMINUS"}),
                                        level({"right", "NOT"}), level({"right", "POWER"})));
    c.def({"__init__", "self"}, [](nb::handle self) { setattr(self, QN_STR("expression"), nb::none()); });
    // sly's `_` from the namespace its metaclass prepared.
    nb::object rule_decorator = c.member("_");
    int line = 0;
    for (const Rule& r : kRules) {
        FnSpec desc{r.name, "self, p"};
        desc.module = "quelmor.modelling.exprlang";
        desc.qualname = std::string("ExprLangParser.") + r.name;
        desc.globals = getattr(m, QN_STR("__dict__"));
        Act act = r.act;
        nb::object fn = function(desc, [act](nb::handle self, nb::handle p) { return run(act, self, p); });
        setattr(fn, QN_STR("__code__"), code_location(++line));
        fn = call(call(rule_decorator, nb::str(r.production)), fn);
        c.attr(r.name, fn);
    }
    c.def({"error", "self, token"}, [](nb::handle self, nb::handle token) -> nb::object {
        // The library's report, then an error: recovering would hand the
        // caller an expression of part of the text.
        call(getattr(nb::handle(st.Parser), QN_STR("error")), self, token);
        if (token.is_none()) {
            nb::object stack = nb::steal(PyObject_GetAttrString(self.ptr(), "symstack"));
            if (!stack.is_valid()) PyErr_Clear();
            Py_ssize_t n = stack.is_valid() ? PyObject_Length(stack.ptr()) : 0;
            if (n < 0) throw_error();
            if (n <= 1) return nb::none();  // nothing was read: an empty or blank text
            nb::object last = check(PySequence_GetItem(stack.ptr(), n - 1));
            nb::object end = nb::steal(PyObject_GetAttrString(last.ptr(), "end"));
            if (!end.is_valid()) {
                PyErr_Clear();
                end = nb::none();
            }
            raise_obj(nb::handle(PyExc_ValueError),
                      check(PyUnicode_FromFormat("Syntax error at end of input, index %S", end.ptr())));
        }
        nb::object type = getattr(token, QN_STR("type")), value = getattr(token, QN_STR("value"));
        nb::object lineno = getattr(token, QN_STR("lineno")), index = getattr(token, QN_STR("index"));
        raise_obj(nb::handle(PyExc_ValueError),
                  check(PyUnicode_FromFormat("Syntax error at token %S %R, line %S, index %S", type.ptr(),
                                             value.ptr(), lineno.ptr(), index.ptr())));
    });
    return c.finish();
}


}  // namespace

NB_MODULE(exprlang, m) {
    st.module = m.ptr();
    nb::object sly = import("sly");
    nb::object Lexer = getattr(sly, QN_STR("Lexer")), Parser = getattr(sly, QN_STR("Parser"));
    m.attr("Lexer") = Lexer;
    m.attr("Parser") = Parser;
    st.Parser = Parser.inc_ref().ptr();
    nb::object lexer = def_lexer(m, Lexer);
    def_parser(m, Parser, lexer);
    def_function(m, {"parse_boolean_environment", "text"}, [](nb::handle text) {
        nb::object lexer = call(global(st.module, "ExprLangLexer"));
        nb::object parser = call(global(st.module, "ExprLangParser"));
        nb::object tokens = call_method(lexer, QN_STR("tokenize"), text);
        st.scopes.push_back(false);
        try {
            call_method(parser, QN_STR("parse"), tokens);
        } catch (...) {
            if (st.scopes.back() && st.api) st.api->chains_close();
            st.scopes.pop_back();
            throw;
        }
        if (st.scopes.back() && st.api) st.api->chains_close();
        st.scopes.pop_back();
        return getattr(parser, QN_STR("expression"));
    });
}
