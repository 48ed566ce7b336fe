// conf.xml: the tree of the parameters Tervane tunes, every conditional
// parameter below the node of the parameter it depends on, and the seed
// genome holding the defaults. The tree is an ElementTree, pretty-printed
// through minidom.
#include <cstring>

#include "tuning/configurators/tervane/tervane.hpp"

namespace tervane {

using namespace qn;

namespace {

nb::object ET(PyObject* name) { return getattr(global("ET"), name); }

nb::object concat(nb::handle a, nb::handle b) { return check(PyUnicode_Concat(a.ptr(), b.ptr())); }

bool is_plain_decimal(const char* s) {
    if (*s == '-') ++s;
    size_t digits = std::strspn(s, "0123456789");
    if (digits == 0) return false;
    s += digits;
    if (*s == '\0') return true;
    if (*s++ != '.') return false;
    digits = std::strspn(s, "0123456789");
    return digits > 0 && s[digits] == '\0';
}

// hot: real_bound, domain_text, sub_element and the placing passes of
// params_file run for every row of the parameter table (the scenario files
// benchmark, conf.xml): the C-API walk, the interned keys and the one
// lookup of ET.SubElement a node keep them below the Python writer's time.

// A real bound as Tervane reads it: a decimal number with a point. Texts
// such as 1e-05 are written out positionally; infinite bounds are refused.
nb::object real_bound(nb::handle name, nb::handle bound) {
    nb::object text = check(PyObject_Str(bound.ptr()));
    const char* s = PyUnicode_AsUTF8(text.ptr());
    if (!s) throw_error();
    if (is_plain_decimal(s)) return std::strchr(s, '.') ? text : concat(text, nb::str(".0"));
    double v;
    if (!tool_files::as_double(bound, v))
        raise(PyExc_ValueError,
              "Cannot write the real parameter " + qn::str(name) + ": its bound " + qn::str(text) + " is not a number");
    if (!std::isfinite(v)) tool_files::refuse_bound(name, bound);
    return nb::str(tool_files::positional(v).c_str());
}

// The domain text of a terminal description: {a,b} for a categorical or
// bool domain (each value once, in the order of first appearance, so the
// file is the same at every run), [a, b] for a real one, the printed list
// otherwise.
nb::object domain_text(nb::handle name, nb::handle info) {
    nb::object domain = getitem(info, nb::handle(QN_STR("domain")));
    nb::object type = getitem(info, nb::handle(QN_STR("type")));
    if (compare(type, QN_STR("categorical"), Py_EQ) || compare(type, QN_STR("bool"), Py_EQ)) {
        nb::dict seen;
        nb::list members;
        nb::object it = check(PyObject_GetIter(domain.ptr()));
        while (PyObject* raw = PyIter_Next(it.ptr())) {
            nb::object value = nb::steal(raw);
            int found = PyDict_Contains(seen.ptr(), value.ptr());
            if (found < 0) throw_error();
            if (found) continue;
            setitem(seen, value, nb::none());
            members.append(value);
        }
        if (PyErr_Occurred()) throw_error();
        nb::object joined = check(PyUnicode_Join(nb::str(",").ptr(), members.ptr()));
        return concat(concat(nb::str("{"), joined), nb::str("}"));
    }
    if (compare(type, QN_STR("real"), Py_EQ)) {
        nb::object low = real_bound(name, getitem(domain, Py_ssize_t(0)));
        nb::object high = real_bound(name, getitem(domain, Py_ssize_t(1)));
        return concat(concat(concat(concat(nb::str("["), low), nb::str(", ")), high), nb::str("]"));
    }
    return check(PyObject_Str(domain.ptr()));
}

nb::object sub_element(nb::handle parent, PyObject* tag, nb::handle attrib) {
    return call(ET(QN_STR("SubElement")), parent, nb::handle(tag), attrib);
}

nb::object dict_get(nb::handle d, nb::handle key) {
    PyObject* v = PyDict_GetItemWithError(d.ptr(), key.ptr());  // borrowed
    if (!v && PyErr_Occurred()) throw_error();
    return nb::borrow(v);
}

void params_file(nb::handle self, nb::handle out_dir) {
    nb::object parameters = self.attr("_generate_params_to_config")();
    nb::object algconf = global("ET").attr("Element")("algconf");
    nb::dict root_attrib;
    root_attrib["type"] = "and";
    root_attrib["name"] = "root";
    root_attrib["domain"] = "[0, 0]";
    root_attrib["ignore"] = "true";
    nb::object root = sub_element(algconf, QN_STR("node"), root_attrib);
    std::vector<nb::object> tree = unpack(self.attr("_generate_constraints_tree")(), 2);
    nb::object by_param = tree[0], by_child = tree[1];

    nb::object to_fill = check(PyDict_New());
    for_items(parameters, [&](nb::handle name, nb::handle info) { setitem(to_fill, name, info); });
    nb::dict graph_to_xml;
    // A pass places every parameter whose parent is placed (also earlier in
    // the same pass); the rest wait for the next one.
    while (PyDict_GET_SIZE(to_fill.ptr()) > 0) {
        nb::list placed;
        nb::object items = check(PyDict_Items(to_fill.ptr()));
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
            nb::object item = nb::borrow(PyList_GET_ITEM(items.ptr(), i));
            nb::object name = nb::borrow(PyTuple_GET_ITEM(item.ptr(), 0));
            nb::object info = nb::borrow(PyTuple_GET_ITEM(item.ptr(), 1));
            nb::object domain = domain_text(name, info);
            nb::dict attrib;
            setitem(attrib, QN_STR("type"), contains(by_param, name) ? QN_STR("or") : QN_STR("and"));
            setitem(attrib, QN_STR("name"), name);
            setitem(attrib, QN_STR("prefix"), concat(concat(QN_STR("-"), name), QN_STR(" ")));
            setitem(attrib, QN_STR("domain"), domain);
            nb::object parent = root;
            nb::object condition = dict_get(by_child, name);
            if (condition.is_valid()) {
                setitem(attrib, QN_STR("or-domain"),
                        concat(concat(QN_STR("{"), getattr(condition, QN_STR("value"))), QN_STR("}")));
                nb::object node = dict_get(graph_to_xml, getattr(condition, QN_STR("param")));
                if (!node.is_valid()) continue;
                parent = node;
            }
            setitem(graph_to_xml, name, sub_element(parent, QN_STR("node"), attrib));
            placed.append(name);
        }
        if (PyList_GET_SIZE(placed.ptr()) == 0)
            raise(PyExc_ValueError, "Expected to generate parameter nodes. Are Choices recursive?");
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(placed.ptr()); ++i)
            check(PyDict_DelItem(to_fill.ptr(), PyList_GET_ITEM(placed.ptr(), i)));
    }

    nb::dict genome_attrib;
    if (truthy(self.attr("default_as_elite"))) genome_attrib["elite"] = "true";
    nb::object genome = sub_element(algconf, QN_STR("seedgenome"), genome_attrib);
    nb::dict root_param;
    root_param["name"] = "root";
    root_param["value"] = "0";
    sub_element(genome, QN_STR("param"), root_param);
    for_items(parameters, [&](nb::handle name, nb::handle info) {
        nb::dict param;
        setitem(param, QN_STR("name"), name);
        setitem(param, QN_STR("value"), check(PyObject_Str(getitem(info, nb::handle(QN_STR("default"))).ptr())));
        sub_element(genome, QN_STR("param"), param);
    });
    self.attr("_generate_conf_file")(out_dir, algconf);
}

void write_bytes(nb::handle path, nb::handle data) {
    with_file(path, "wb", [&](nb::handle f) { f.attr("write")(data); });
}

// The compact serialization first; minidom reads it back and indents it by
// tabs, and the blank lines it leaves are dropped.
void conf_file(nb::handle, nb::handle out_dir, nb::handle algconf) {
    nb::object path = os_join(out_dir, "conf.xml");
    write_bytes(path, global("ET").attr("tostring")(algconf));
    nb::object pretty = global("md").attr("parse")(path).attr("toprettyxml")();
    nb::list kept;
    // A line of blanks only: what str.strip() leaves empty.
    for (nb::handle line : pretty.attr("splitlines")())
        if (truthy(line.attr("strip")())) kept.append(line);
    write_bytes(path, nb::str("\n").attr("join")(kept).attr("encode")());
}

}  // namespace

void def_conf(Class& c) {
    c.def({"_generate_params_file", "self, out_dir", "Writes conf.xml: the parameter tree and the seed genome."},
          params_file);
    c.def({"_generate_conf_file", "self, out_dir, algconf", "Writes the element tree `algconf` to conf.xml."},
          conf_file);
}

}  // namespace tervane
