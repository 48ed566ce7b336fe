// quelmor.running.processor: the module's namespace in its order: the
// imports, then parse_scenario, the score functions and the model check.
#include <cmath>
#include <cstdlib>
#include <string>

#include "running/processor/processor.hpp"

namespace processor {

using namespace qn;

namespace {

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

    global.module = m;
    st.Series = nb::object(pd.attr("Series")).release();
    st.DataFrame = nb::object(pd.attr("DataFrame")).release();
    st.Index = nb::object(pd.attr("Index")).release();
    st.MultiIndex = nb::object(pd.attr("MultiIndex")).release();
    st.StringDtype = nb::object(pd.attr("StringDtype")).release();
    st.Path = global("Path").release();
    st.ParsingInfo = global("ParsingInfo").release();
    nb::object os_path = import("os.path");
    st.relpath = nb::object(os_path.attr("relpath")).release();
    st.commonpath = nb::object(os_path.attr("commonpath")).release();
    st.abspath = nb::object(os_path.attr("abspath")).release();
    st.fspath = nb::object(import("os").attr("fspath")).release();
    st.isnan = nb::object(np.attr("isnan")).release();
    st.isna = nb::object(pd.attr("isna")).release();
    st.NA = nb::object(pd.attr("NA")).release();
    st.NaT = nb::object(pd.attr("NaT")).release();
    st.nan = nb::float_(NAN).release();
    st.inf = nb::float_(INFINITY).release();
    st.zero = nb::int_(0).release();
    nb::object dtype = np.attr("dtype");
    st.float64 = dtype("float64").release();
    st.object = dtype("O").release();
    st.int64 = dtype("int64").release();
    st.np_empty = nb::object(np.attr("empty")).release();
    // pandas 3 always copies on write; earlier versions share a shallow copy's data.
    std::string version = qn::str(pd.attr("__version__"));
    st.copy_on_write = std::atoi(version.c_str()) >= 3;
}

}  // namespace

Globals global;

}  // namespace processor

NB_MODULE(processor, m) {
    using namespace processor;
    // No module documentation string.
    setattr(m, QN_STR("__doc__"), nb::none());
    bind_imports(m);
    def_logs(m);
    def_scores_head(m);
    def_verify(m);
    def_scores_tail(m);
}
