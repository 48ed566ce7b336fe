// ParsingBlackBox: the boxes whose standard output is parsed, once per run
// and only when first asked for, into fields that read like attributes.
#include "blackbox/boxkit/boxkit.hpp"

namespace boxkit {

using namespace qn;

namespace {

nb::object parse_output(nb::handle self) {
    nb::object info = self.attr("get_parsing_info")();
    if (info.is_none()) return nb::none();
    nb::object GeneralParser = getattr(import("quelmor.internalutils"), QN_STR("GeneralParser"));
    nb::object parser = GeneralParser(info, nb::none());
    nb::object lines = self.attr("stdout").attr("splitlines")();
    nb::object process_line = parser.attr("process_line");
    // The lines are whatever splitlines gave: each is held while the parser
    // (which may be anything) runs, and the length is read at every step.
    for_each(lines, [&](nb::handle line) { process_line(line); });
    return parser.attr("parsed");
}

void lazy_parse(nb::handle self) {
    if (self.attr("_parsed").is_none()) self.attr("_parsed") = self.attr("parse_output")();
}

bool is_dunder(PyObject* key) {
    if (!PyUnicode_Check(key)) return false;
    Py_ssize_t n = PyUnicode_GET_LENGTH(key);
    auto at = [&](Py_ssize_t i) { return PyUnicode_READ_CHAR(key, i); };
    return n >= 2 && at(0) == '_' && at(1) == '_' && at(n - 2) == '_' && at(n - 1) == '_';
}

nb::object get_attribute(nb::handle self, nb::handle key) {
    // Only reached when the ordinary lookup failed; a box missing its own
    // fields (half built, half unpickled) must raise, not recurse forever.
    RecursionGuard guard(" while looking up a parsed field");
    PyObject* dict = PyObject_GenericGetDict(self.ptr(), nullptr);
    if (!dict) throw_error();
    nb::object own = nb::steal(dict);
    if (PyObject* v = PyDict_GetItemWithError(own.ptr(), key.ptr())) return nb::borrow(v);
    if (PyErr_Occurred()) throw_error();
    // Special names (copy, pickle) and the configuration's `config` never
    // cause a parse.
    if (is_dunder(key.ptr()) || key.equal(nb::str("config"))) {
        PyErr_SetNone(PyExc_AttributeError);
        throw_error();
    }
    self.attr("_lazy_parse")();
    nb::object parsed = self.attr("_parsed");
    if (!parsed.is_none() && contains(parsed, key)) return nb::object(parsed[key]);
    raise(PyExc_AttributeError, qn::str(self) + " does not contain " + qn::str(key));
}

}  // namespace

void def_parsing_black_box(nb::handle m) {
    Class c(m, "ParsingBlackBox", {st.BlackBox},
            "A black box whose standard output is parsed into fields, read as attributes\n"
            "    of the box after a run.");
    c.def({"__init__", "self"}, [](nb::handle self) {
        self.attr("_parsed") = nb::none();
        super_call(st.ParsingBlackBox, self, QN_STR("__init__"));
    });
    c.def_abstract({"get_parsing_info", "self -> Optional['ParsingInfo']",
                    "What to parse from the standard output, or None to parse nothing."},
                   [](nb::handle) { return nb::none(); });
    def_abstract_property(c, {"stdout", "self -> str", "The captured standard output of the last run."},
                          [](nb::handle) { return nb::none(); });
    def_abstract_property(c, {"stderr", "self -> str", "The captured standard error of the last run."},
                          [](nb::handle) { return nb::none(); });
    c.def({"reset_parsing", "self -> None", "Forgets the parse of the last run."},
          [](nb::handle self) { self.attr("_parsed") = nb::none(); });
    c.def({"parse_output", "self", "Parses the standard output of the last run; None without a parsing description."},
          parse_output);
    c.def({"_lazy_parse", "self -> None"}, lazy_parse);
    c.def({"__getattr__", "self, key"}, get_attribute);
    c.def({"run", "self -> None", "Starts a run: the parse of the previous run is forgotten."},
          [](nb::handle self) { self.attr("reset_parsing")(); });
    c.def_property({"parsed", "self",
                    "Dictionary with all the parsed elements of the execution.\n\n"
                    "        Available after the execution has finished.\n"
                    "        "},
                   [](nb::handle self) {
                       self.attr("_lazy_parse")();
                       return self.attr("_parsed");
                   });
    st.ParsingBlackBox = c.finish().release();
}

}  // namespace boxkit
