// Parameter: the abstract base of every parameter declaration. It owns the
// handling of defaults: the check of a constructor's default against the
// domain, the injection of a signature default, and the refusal to describe
// a parameter whose kind needs a default while it has none.
#include "tuning/basis/basis.hpp"

namespace basis {

using namespace qn;

namespace {

// Reads the attribute through Python, so a constructor must have set default before it hands over
// to this class.
nb::object default_of(nb::handle self) { return getattr(self, QN_STR("default")); }

// Asks the object's own in_domain through Python, so each subclass decides what counts as a valid
// default, and a false answer becomes a ValueError.
void check_default(nb::handle self, nb::handle value) {
    if (!truthy(call_method(self, QN_STR("in_domain"), value)))
        raise(PyExc_ValueError, "Default parameter value: " + format(value) +
                                    " is not in the accepted domain for " + class_name(self));
}

}  // namespace

void def_parameter(nb::handle m) {
    Class c(m, "Parameter", {getattr(m, QN_STR("ABC"))});
    c.def({"__init__", "self"}, [](nb::handle self) {
        // Takes no argument for the default: a subclass stores self.default first and then calls
        // this constructor, as cfg_call_init does. None stands for no default and skips the domain
        // check.
        nb::object d = default_of(self);
        if (!is_none(d)) call_method(self, QN_STR("_check_default"), d);
    });
    def_abstract_property(c, {"has_default", "self"}, [](nb::handle) {});
    c.def({"get_params", "self",
           "The params description of the parameter.\n\n"
           "        :return: A new description dict.\n"
           "        :raises ValueError: When the parameter needs a default value and has none.\n"
           "        "},
          [](nb::handle self) {
              // has_default says that the kind needs a default, not that one is present. A kind
              // with has_default false passes here with default None.
              if (truthy(getattr(self, QN_STR("has_default"))) && is_none(default_of(self)))
                  raise(PyExc_ValueError, "Parameter: " + class_name(self) + " should have a default value");
              return call_method(self, QN_STR("get_params_dict"));
          });
    c.def_abstract({"get_params_dict", "self"}, [](nb::handle) {});
    c.def({"get_constraints", "self",
           "The constraints tree of the parameter: none for a parameter without conditions.\n\n"
           "        :return: A new dict.\n"
           "        "},
          [](nb::handle) { return nb::dict(); });
    c.def_abstract({"in_domain", "self, item"}, [](nb::handle, nb::handle) {});
    c.def_abstract({"instantiate", "self, cfg"}, [](nb::handle, nb::handle) {});
    c.def_abstract({"__eq__", "self, o"}, [](nb::handle, nb::handle) {});
    c.def({"_check_default", "self, default"}, check_default);
    c.def({"inject", "self, default",
           "Takes the default value written for the parameter in a function signature.\n\n"
           "        :param default: The signature default.\n"
           "        :raises ValueError: When the kind takes no default, the default is None or it is\n"
           "            outside the domain.\n"
           "        "},
          [](nb::handle self, nb::handle value) {
              // A None given to a kind without defaults gets past this test and is refused by the
              // next one, so None ends in a ValueError for either kind.
              if (!truthy(getattr(self, QN_STR("has_default"))) && !is_none(value))
                  raise(PyExc_ValueError, "Parameter: " + class_name(self) + " should not have a default value");
              if (is_none(value)) raise(PyExc_ValueError, "Default Parameter value can never be None");
              // Checking before storing keeps the earlier default in place when the new value is
              // rejected.
              call_method(self, QN_STR("_check_default"), value);
              setattr(self, QN_STR("default"), value);
          });
    // The reference classes take st.Parameter as their base, so this must run before def_cfg_call
    // and def_cfg_cls.
    st.Parameter = c.finish().release();
}

}  // namespace basis
