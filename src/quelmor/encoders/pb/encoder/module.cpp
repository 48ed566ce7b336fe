// quelmor.encoders.pb.encoder: loading, the tables of named encodings and the
// record of incremental contexts.
#include "encoder.hpp"

namespace nb = nanobind;
using namespace qn;
using namespace encoders;

namespace {

// A table: each key mapped to the attribute of `source` it names.
nb::object table(nb::handle source, std::initializer_list<std::pair<const char*, const char*>> items) {
    // The attributes are read once, while the module loads. A name that source does not have
    // raises there, so the import fails rather than a later encoding call.
    nb::dict d;
    for (auto& [key, attr] : items) d[key] = source.attr(attr);
    return d;
}

}  // namespace

NB_MODULE(encoder, m) {
    m.doc() = "Cardinality and pseudo-Boolean constraints encoded as CNF clauses, one-shot or incrementally.";
    // Set first, because the encoders find names such as ITotalizer and PBIncrementalContext
    // through global(), and those are made attributes of this module below.
    encoders::global.module = m;
    nb::object typing = import("typing");
    // These names appear in the signature texts of the static methods.
    for (const char* n : {"List", "Optional", "Tuple", "Union"}) m.attr(n) = typing.attr(n);
    nb::object pblib = import("pypblib.pblib");
    m.attr("pblib") = pblib;
    from_import(m, "quelmor.formulas", {"CNF"});
    from_import(m, "quelmor.encoders.pb.extern.card", {"EncType", "CardEnc", "ITotalizer"});
    nb::object EncType = m.attr("EncType"), CardEnc = m.attr("CardEnc");

    // The context is a plain holder. extend_inc_at_most_k reads incr_constraint, aux_var and
    // config back by these attribute names, so renaming one here breaks it there.
    Class ctx(m, "PBIncrementalContext");
    ctx.def({"__init__", "self, incr_constraint, aux_var, config, bound"},
            [](nb::handle self, nb::handle incr_constraint, nb::handle aux_var, nb::handle config, nb::handle bound) {
                setattr(self, QN_STR("incr_constraint"), incr_constraint);
                setattr(self, QN_STR("aux_var"), aux_var);
                setattr(self, QN_STR("config"), config);
                setattr(self, QN_STR("init_bound"), bound);
            });
    ctx.finish();

    Class c(m, "Encoder", {},
            "The static front end of the cardinality, at-most-one and pseudo-Boolean encodings.\n\n"
            "Every operation is a static method called on the class. Unweighted constraints go to the\n"
            "cardinality module, weighted ones to PBLib; each encoding takes the highest variable id in\n"
            "use and returns the new highest id together with the new clauses.");
    // The cardinality "best" is the same encoding as "seqcounter", so an unweighted call without
    // an encoding uses the sequential counter.
    c.attr("cardenc", table(EncType, {{"best", "seqcounter"},
                                      {"pairwise", "pairwise"},
                                      {"seqcounter", "seqcounter"},
                                      {"sortnetwrk", "sortnetwrk"},
                                      {"cardnetwrk", "cardnetwrk"},
                                      {"bitwise", "bitwise"},
                                      {"ladder", "ladder"},
                                      {"totalizer", "totalizer"},
                                      {"mtotalizer", "mtotalizer"},
                                      {"kmtotalizer", "kmtotalizer"}}));
    // Names are looked up per table: "seqcounter" means PB_SWC here but EncType.seqcounter in
    // cardenc. The weights therefore decide which encoding a shared name selects.
    c.attr("pbenc", table(pblib, {{"best", "PB_BEST"},
                                  {"bdd", "PB_BDD"},
                                  {"seqcounter", "PB_SWC"},
                                  {"sortnetwork", "PB_SORTINGNETWORKS"},
                                  {"adder", "PB_ADDER"},
                                  {"binarymerge", "PB_BINARY_MERGE"}}));
    // A subset of pbenc for incremental use: "bdd", "sortnetwork" and "binarymerge" are valid for
    // one-shot weighted constraints only.
    c.attr("inc_pbenc", table(pblib, {{"best", "PB_BEST"}, {"seqcounter", "PB_SWC"}, {"adder", "PB_ADDER"}}));
    // Read by setup_inc_config for unit weights and bound 1; amkenc serves the other bounds.
    c.attr("amoenc", table(pblib, {{"best", "AMO_BEST"},
                                   {"nested", "AMO_NESTED"},
                                   {"bdd", "AMO_BDD"},
                                   {"bimander", "AMO_BIMANDER"},
                                   {"commander", "AMO_COMMANDER"},
                                   {"kproduct", "AMO_KPRODUCT"},
                                   {"binary", "AMO_BINARY"},
                                   {"pairwise", "AMO_PAIRWISE"}}));
    c.attr("amkenc", table(pblib, {{"best", "AMK_BEST"}, {"bdd", "AMK_BDD"}, {"card", "AMK_CARD"}}));
    // The same three comparator keys serve both back ends: here they give PBLib comparators, in
    // card_at_k_method the functions of CardEnc. A range has no entry in either, as range_k1_k2
    // combines the two sides itself.
    c.attr("pbcomp", table(pblib, {{"<", "LEQ"}, {">", "GEQ"}, {"=", "BOTH"}}));
    c.attr("card_at_k_method", table(CardEnc, {{"<", "atmost"}, {">", "atleast"}, {"=", "equals"}}));
    nb::dict not_supported;
    not_supported["<"] = "AMK";
    not_supported["="] = "EQUAL if bound greater than 1";
    // The key "<>" is no comparator of the tables above; range_k1_k2 passes it to the encoding
    // type check to identify itself.
    not_supported["<>"] = "RANGE if leq bound greater than 1";
    c.attr("error_not_supported", not_supported);

    // All methods are registered before finish(), and the lookups below depend on them being
    // there.
    def_tables_and_checks(c);
    def_one_shot(c);
    def_incremental(c);
    c.finish();

    // Each release() gives up ownership without dropping the reference, so the recorded functions
    // stay alive for as long as the raw handles in state are used. The strings must match the
    // names given to def_static.
    Steps& s = state.steps;
    s.get_max_var = c.member("get_max_var").release();
    s.check_literals = c.member("_check_literals").release();
    s.check_weights = c.member("_check_weights").release();
    s.check_card_encoding = c.member("_check_card_encoding").release();
    s.check_card_encoding_type = c.member("_check_card_encoding_type").release();
    s.check_pb_encoding = c.member("_check_pb_encoding").release();
    s.check_inc_amo_encoding = c.member("_check_inc_amo_encoding").release();
    s.check_inc_amk_encoding = c.member("_check_inc_amk_encoding").release();
    s.check_inc_pb_encoding = c.member("_check_inc_pb_encoding").release();
    s.at_K = c.member("_at_K").release();
    s.encode_pb = c.member("_encode_pb").release();
    s.init_inc_totalizer = c.member("_init_inc_totalizer").release();
    s.extend_inc_totalizer = c.member("_extend_inc_totalizer_at_most_k").release();
    s.setup_inc_config = c.member("_setup_inc_config").release();
}
