// quelmor.running.processor: the module's namespace in its order: the
// imports, then parse_scenario, the score functions and the model check.
#include <cmath>
#include <cstdlib>
#include <string>

#include "running/processor/processor.hpp"

namespace {

using namespace qn;
using proc::st;

void bind_imports(nb::handle m) {
    from_import(m, "pathlib", {"Path"});
    from_import(m, "typing", {"Dict", "Union"});
    nb::object pd = import("pandas"), np = import("numpy");
    setattr(m, QN_STR("pd"), pd);
    setattr(m, QN_STR("np"), np);
    m.attr("os") = import("os");
    // `from .parsing import ParsingInfo`; the runner and the log parser are
    // the package's own layers.
    from_import(m, "quelmor.running.parsing", {"ParsingInfo"});
    from_import(m, "quelmor.running", {"RunningScenario"});
    from_import(m, "quelmor.internalutils", {"general_parser"});

    st.module = m;
    st.Series = nb::object(pd.attr("Series")).release();
    st.DataFrame = nb::object(pd.attr("DataFrame")).release();
    st.Index = nb::object(pd.attr("Index")).release();
    st.MultiIndex = nb::object(pd.attr("MultiIndex")).release();
    st.StringDtype = nb::object(pd.attr("StringDtype")).release();
    st.Path = nb::object(m.attr("Path")).release();
    st.ParsingInfo = nb::object(m.attr("ParsingInfo")).release();
    nb::object os_path = import("os.path");
    st.relpath = nb::object(os_path.attr("relpath")).release();
    st.commonpath = nb::object(os_path.attr("commonpath")).release();
    st.abspath = nb::object(os_path.attr("abspath")).release();
    st.fspath = nb::object(import("os").attr("fspath")).release();
    st.isnan = nb::object(np.attr("isnan")).release();
    st.isna = nb::object(pd.attr("isna")).release();
    st.NA = nb::object(pd.attr("NA")).release();
    st.NaT = nb::object(pd.attr("NaT")).release();
    st.nan = check(PyFloat_FromDouble(NAN)).release();
    st.inf = check(PyFloat_FromDouble(INFINITY)).release();
    st.zero = int_(0).release();
    nb::object dtype = np.attr("dtype");
    st.float64 = call(dtype, nb::str("float64")).release();
    st.object = call(dtype, nb::str("O")).release();
    st.int64 = call(dtype, nb::str("int64")).release();
    st.np_empty = nb::object(np.attr("empty")).release();
    // pandas 3 always copies on write; earlier versions share a shallow copy's data.
    std::string version = qn::str(pd.attr("__version__"));
    st.copy_on_write = std::atoi(version.c_str()) >= 3;
}

}  // namespace

NB_MODULE(processor, m) {
    // No module documentation string.
    setattr(m, QN_STR("__doc__"), nb::none());
    bind_imports(m);
    proc::def_logs(m);
    proc::def_scores_head(m);
    proc::def_verify(m);
    proc::def_scores_tail(m);
}
