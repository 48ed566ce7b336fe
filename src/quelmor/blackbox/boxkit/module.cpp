// quelmor.blackbox.boxkit: the black boxes. The module imports its
// collaborators first (the tuning parameters' Parameter, the enforcers, CNF,
// the package helpers, the docker solver collection), then defines its
// names in a fixed order, each using only those before it: the redirection
// choices and placeholders, the class-or-instance descriptor, the
// configurable base and its Python-function kind, the output-parsing base,
// the system command box and the argument records of the docker solver
// collection. The docker solver box comes last, after those records.
#include "blackbox/boxkit/boxkit.hpp"

namespace boxkit {

using namespace qn;

State st;
Globals global;

void bind_imports(nb::handle m) {
    from_import(m, "quelmor.tuning.basis", {"Parameter"});
    from_import(m, "quelmor.blackbox.enforcer", {"ExecutionConstraints", "DockerEnforcer"});
    from_import(m, "quelmor.formulas", {"CNF"});
    from_import(m, "quelmor.internalutils", {"get_program", "is_exe"});
    from_import(m, "quelmor.internalutils.utils", {"exists"});
    from_import(m, "quelmor.blackbox.satex", {"Repository"});
    m.attr("satex") = import("quelmor.blackbox.satex");

    from_import(m, "abc", {"ABC", "abstractmethod"});
    from_import(m, "typing", {"Any", "Callable", "Dict", "List", "Optional", "Tuple", "Union"});
    from_import(m, "pathlib", {"Path"});
    from_import(m, "enum", {"Enum"});
    from_import(m, "collections", {"namedtuple"});
    for (const char* name : {"os", "subprocess", "signal", "resource", "tempfile", "shutil"}) m.attr(name) = import(name);

    st.module = m;
    global.module = m;
    st.Parameter = global("Parameter").release();
    st.ExecutionConstraints = global("ExecutionConstraints").release();
    st.Path = global("Path").release();
    st.Mapping = nb::object(import("collections.abc").attr("Mapping")).release();
    nb::object subprocess = import("subprocess");
    st.CompletedProcess = nb::object(subprocess.attr("CompletedProcess")).release();
    st.PIPE = nb::object(subprocess.attr("PIPE")).release();
    st.STDOUT = nb::object(subprocess.attr("STDOUT")).release();
    st.DEVNULL = nb::object(subprocess.attr("DEVNULL")).release();
    st.subprocess = subprocess.release();
    st.open = nb::object(import("builtins").attr("open")).release();
    // The C functions beneath signal's wrappers, which convert every number
    // and handler to an enumeration and back: a run only keeps and puts back
    // handlers.
    nb::object signal = import("_signal");
    st.getsignal = nb::object(signal.attr("getsignal")).release();
    st.set_signal = nb::object(signal.attr("signal")).release();
}

}  // namespace boxkit

NB_MODULE(boxkit, m) {
    using namespace boxkit;
    m.doc() = "Black boxes: configurable Python functions, commands and docker solvers, run under limits.";
    bind_imports(m);
    def_redirection(m);
    def_argument(m);
    def_class_or_instance_method(m);
    def_black_box(m);
    def_python_black_box(m);
    def_parsing_black_box(m);
    def_disable_constraints(m);
    def_system_black_box(m);
    def_argument_records(m);
    def_satex_black_box(m);
}
