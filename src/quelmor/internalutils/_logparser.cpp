// quelmor.internalutils._logparser: the line parser of run outputs and logs
// (GeneralParser, general_parser), offered through quelmor.internalutils.
//
// Each filter of a ParsingInfo is a compiled `re` pattern searched on every
// line. Most lines of a report or a solver log match none of them, so each
// filter carries the literal text its pattern must contain (at the start of
// the line when it is anchored); a line is only handed to `re` when that
// text is there, which is checked on the line's bytes without making a
// Python object. Lines may carry runsolver's time stamp ("0.52/1.03\t" or
// "o0.52/1.03\t"), which is stripped and read as the line's times.
#include <cctype>
#include <charconv>
#include <cmath>
#include <memory>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "qn.hpp"
#include "qn_call.hpp"
#include "qn_lines.hpp"
#include "qn_pyobj.hpp"

namespace logparser {

using namespace qn;

namespace {

enum Mode { kLast, kHistory, kJoin };

// One filter. The plan owns its objects (a capsule in the parser's
// `_plan`), so a plan moved to another parser stays whole.
struct Filter {
    nb::object name;
    nb::object search;  // the bound search method of the pattern
    nb::object cast;    // invalid: the default conversion
    nb::object group;   // 1, or 0 for a pattern without a group
    Mode mode;
    bool timed;                          // history entries carry the line's times
    std::vector<nb::object> time_keys;  // fields of the kept value's times
    bool prefilter;
    bool anchored;
    std::string literal;  // UTF-8
};

// Which line starts are read as time stamps: none; runsolver's own form
// only ("cpu/wall\t", the default, so that a plain "0.5\t" survives); or
// any list of times.
enum Stamps { kNoStamps, kRunsolverStamps, kAnyStamps };

struct Plan {
    std::vector<Filter> filters;
    Stamps stamps;
    double scale;  // 1 for seconds, 1000 for milliseconds
    size_t ntimes;
};

inline constexpr const char* kPlanCapsule = "quelmor.internalutils._logparser.plan";
constexpr size_t kMaxTimes = 8;

struct State {
    nb::handle GeneralParser, re_compile;
} st;

// ---------------------------------------------------------------- literals

bool is_meta(char c) { return std::strchr(".^$*+?{}[]()|\\", c) != nullptr && c != '\0'; }

size_t utf8_length(unsigned char lead) {
    if (lead < 0x80) return 1;
    if ((lead >> 5) == 0x6) return 2;
    if ((lead >> 4) == 0xE) return 3;
    return 4;
}

// True when the pattern has an alternative outside every group ("a|b"),
// which makes any start of it optional.
bool top_level_alternative(std::string_view p) {
    int depth = 0;
    for (size_t i = 0; i < p.size(); ++i) {
        char c = p[i];
        if (c == '\\') {
            ++i;
        } else if (c == '[') {
            // A class: "]" right after "[" or "[^" is a member, not its end.
            size_t j = i + 1;
            if (j < p.size() && p[j] == '^') ++j;
            if (j < p.size() && p[j] == ']') ++j;
            while (j < p.size() && p[j] != ']') j += p[j] == '\\' ? 2 : 1;
            i = j;
        } else if (c == '(') {
            ++depth;
        } else if (c == ')') {
            --depth;
        } else if (c == '|' && depth <= 0) {
            return true;
        }
    }
    return false;
}

// The text every match must contain, read from the pattern's start: plain
// characters and escaped punctuation up to the first other construct. A
// character followed by "*", "?" or "{" may be absent, so it is left out.
// Patterns with a top-level alternative or flags that change what a
// character matches get no literal.
void analyse(std::string_view pattern, long flags, Filter& f) {
    constexpr long kUnicode = 32, kAscii = 256, kDotall = 16;
    f.prefilter = false;
    f.anchored = false;
    if (flags & ~(kUnicode | kAscii | kDotall)) return;
    if (top_level_alternative(pattern)) return;
    size_t i = 0;
    if (!pattern.empty() && pattern[0] == '^') {
        f.anchored = true;
        i = 1;
    }
    std::string lit;
    while (i < pattern.size()) {
        std::string piece;
        char c = pattern[i];
        if (c == '\\') {
            if (i + 1 >= pattern.size()) break;
            char e = pattern[i + 1];
            bool punct = (unsigned char)e < 0x80 && !std::isalnum((unsigned char)e);
            if (!punct) break;
            piece.assign(1, e);
            i += 2;
        } else if (is_meta(c)) {
            break;
        } else {
            size_t n = utf8_length((unsigned char)c);
            piece.assign(pattern.substr(i, n));
            i += n;
        }
        if (i < pattern.size() && std::strchr("*?{", pattern[i])) break;
        lit += piece;
    }
    // U+FFFD stands for undecodable bytes, which the raw line does not hold.
    if (lit.empty() || lit.find("\xEF\xBF\xBD") != std::string::npos) return;
    f.literal = std::move(lit);
    f.prefilter = true;
}

// ---------------------------------------------------------------- values

// hot: default_value, the stamp reading, field_list, Line and the line
// loops of process_line and general_parser run for every line of a log
// (bench/enforcer.py: a 1 MiB runsolver report; bench/processor.py: 10,000
// logs), so they stay on the C API, on the line's bytes.

bool digits(std::string_view t, size_t& i) {
    size_t start = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    return i > start;
}

// An int for "-12", a float for "1.5" or "2e-05", else the text itself.
nb::object default_value(nb::handle text) {
    if (!PyUnicode_CheckExact(text.ptr()) || !PyUnicode_IS_ASCII(text.ptr())) return nb::borrow(text);
    std::string_view t((const char*)PyUnicode_DATA(text.ptr()), (size_t)PyUnicode_GET_LENGTH(text.ptr()));
    size_t i = (!t.empty() && (t[0] == '+' || t[0] == '-')) ? 1 : 0;
    bool whole = digits(t, i);
    if (whole && i == t.size()) return check(PyLong_FromUnicodeObject(text.ptr(), 10));
    bool number = whole, real = false;
    if (i < t.size() && t[i] == '.') {
        ++i;
        number = digits(t, i) || number;
        real = true;
    }
    if (number && i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
        number = digits(t, i);
        real = true;
    }
    if (number && real && i == t.size()) return check(PyFloat_FromString(text.ptr()));
    return nb::borrow(text);
}

// A time of a stamp ("digits.digits") as float() reads it: correctly
// rounded, a value beyond the doubles infinite and one below the least of
// them 0.0 (from_chars leaves its output unset for those two).
double stamp_time(std::string_view t) {
    double d = 0;
    auto [end, err] = std::from_chars(t.data(), t.data() + t.size(), d);
    (void)end;
    if (err == std::errc::result_out_of_range) {
        size_t dot = t.find('.');
        bool whole = t.substr(0, dot).find_first_not_of('0') != std::string_view::npos;
        d = whole ? INFINITY : 0.0;
    }
    return d;
}

// The times of runsolver's stamp at the start of the line: an optional
// stream letter, decimal numbers separated by "/", a tab. Returns the
// length of the stamp, 0 when the line has none.
size_t read_stamp(std::string_view line, double* times, size_t& count) {
    size_t i = 0;
    if (i < line.size() && ((line[i] >= 'a' && line[i] <= 'z') || (line[i] >= 'A' && line[i] <= 'Z'))) ++i;
    count = 0;
    while (true) {
        size_t start = i;
        if (!digits(line, i) || i >= line.size() || line[i] != '.') return 0;
        ++i;
        if (!digits(line, i)) return 0;
        if (count < kMaxTimes) times[count] = stamp_time(line.substr(start, i - start));
        ++count;
        if (i >= line.size()) return 0;
        if (line[i] == '\t') return i + 1;
        if (line[i] != '/') return 0;
        ++i;
    }
}

nb::object get_or_null(nb::handle mapping, PyObject* key) {
    if (PyDict_CheckExact(mapping.ptr())) {
        PyObject* v = PyDict_GetItemWithError(mapping.ptr(), key);
        if (!v && PyErr_Occurred()) throw_error();
        return v ? nb::borrow(v) : nb::object();
    }
    PyObject* v = PyObject_GetItem(mapping.ptr(), key);
    if (!v) {
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw_error();
        PyErr_Clear();
        return nb::object();
    }
    return nb::steal(v);
}

// The list under `key`, made anew when the field holds none yet.
nb::object field_list(nb::handle parsed, PyObject* key) {
    nb::object cur = get_or_null(parsed, key);
    if (cur.is_valid() && PyList_CheckExact(cur.ptr())) return cur;
    nb::object fresh = check(PyList_New(0));
    check(PyObject_SetItem(parsed.ptr(), key, fresh.ptr()));
    return fresh;
}

// ---------------------------------------------------------------- lines

class Line {
public:
    // `raw`: the line's UTF-8 bytes; `text`: the same line as a str, when
    // the caller has one.
    Line(const Plan& plan, std::string_view raw, PyObject* text) : plan_(plan), text_(text) {
        size_t skip = plan.stamps == kNoStamps ? 0 : read_stamp(raw, times_, count_);
        if (plan.stamps == kRunsolverStamps && count_ != 2) skip = 0;
        if (!skip) count_ = 0;
        skip_ = skip;
        content_ = raw.substr(skip);
    }

    bool may_match(const Filter& f) const {
        if (!f.prefilter) return true;
        if (f.literal.size() > content_.size()) return false;
        if (f.anchored) return std::memcmp(content_.data(), f.literal.data(), f.literal.size()) == 0;
        return memmem(content_.data(), content_.size(), f.literal.data(), f.literal.size()) != nullptr;
    }

    nb::handle text() {
        if (!content_obj_.is_valid()) {
            if (text_ && skip_ == 0)
                content_obj_ = nb::borrow(text_);
            else if (text_)
                content_obj_ = check(PyUnicode_Substring(text_, (Py_ssize_t)skip_, PyUnicode_GET_LENGTH(text_)));
            else
                content_obj_ = check(PyUnicode_DecodeUTF8(content_.data(), (Py_ssize_t)content_.size(), "replace"));
        }
        return content_obj_;
    }

    // Time i of the line in the plan's scale, None when the line has none.
    nb::object time(size_t i) const {
        if (i >= count_ || i >= kMaxTimes) return nb::none();
        return check(PyFloat_FromDouble(times_[i] * plan_.scale));
    }

    void apply(nb::handle parsed) {
        for (const Filter& f : plan_.filters) {
            if (!may_match(f)) continue;
            nb::object m = check(PyObject_CallOneArg(f.search.ptr(), text().ptr()));
            if (m.is_none()) continue;
            nb::object value = check(PyObject_GetItem(m.ptr(), f.group.ptr()));
            if (value.is_none()) continue;  // the group took no part
            value = f.cast.is_valid() ? check(PyObject_CallOneArg(f.cast.ptr(), value.ptr())) : default_value(value);
            store(parsed, f, value);
        }
    }

private:
    void store(nb::handle parsed, const Filter& f, nb::handle value) {
        switch (f.mode) {
        case kLast:
            check(PyObject_SetItem(parsed.ptr(), f.name.ptr(), value.ptr()));
            for (size_t i = 0; i < f.time_keys.size(); ++i)
                check(PyObject_SetItem(parsed.ptr(), f.time_keys[i].ptr(), time(i).ptr()));
            break;
        case kHistory: {
            nb::object item = nb::borrow(value);
            if (f.timed) {
                nb::object entry = check(PyTuple_New((Py_ssize_t)(1 + plan_.ntimes)));
                PyTuple_SET_ITEM(entry.ptr(), 0, item.release().ptr());
                for (size_t i = 0; i < plan_.ntimes; ++i)
                    PyTuple_SET_ITEM(entry.ptr(), (Py_ssize_t)(i + 1), time(i).release().ptr());
                item = entry;
            }
            nb::object list = field_list(parsed, f.name.ptr());
            check(PyList_Append(list.ptr(), item.ptr()));
            break;
        }
        case kJoin: {
            nb::object list = field_list(parsed, f.name.ptr());
            check(PySequence_InPlaceConcat(list.ptr(), value.ptr()));
            break;
        }
        }
    }

    const Plan& plan_;
    PyObject* text_;
    std::string_view content_;
    size_t skip_ = 0;
    double times_[kMaxTimes];
    size_t count_ = 0;
    nb::object content_obj_;
};

// ---------------------------------------------------------------- parser

struct Held {
    nb::object capsule;  // keeps the plan alive during the call
    const Plan* plan;
};

Held plan_of(nb::handle self) {
    nb::object cap = self.attr("_plan");
    if (!PyCapsule_IsValid(cap.ptr(), kPlanCapsule)) raise(PyExc_TypeError, "GeneralParser._plan was replaced");
    return {cap, static_cast<const Plan*>(PyCapsule_GetPointer(cap.ptr(), kPlanCapsule))};
}

nb::tuple time_types_of(nb::handle time_types) {
    if (time_types.is_none()) return nb::make_tuple("cpu", "wall");
    nb::list names;
    for_each(time_types, [&](nb::handle t) { names.append(nb::str(t)); });
    return nb::tuple(names);
}

double scale_of(nb::handle time_scale) {
    if (time_scale.is_none()) return 1;
    if (nb::isinstance<nb::str>(time_scale)) {
        std::string s = qn::str(time_scale);
        if (s == "s") return 1;
        if (s == "ms") return 1000;
    }
    raise(PyExc_ValueError, "time_scale must be 's' or 'ms', not " + qn::repr(time_scale));
}

void parser_init(nb::handle self, nb::handle parsing_info, nb::handle timestamp, nb::handle time_types,
                 nb::handle time_scale) {
    auto plan = std::make_unique<Plan>();
    plan->stamps = timestamp.is_none() ? kRunsolverStamps : truthy(timestamp) ? kAnyStamps : kNoStamps;
    plan->scale = scale_of(time_scale);
    nb::tuple types = time_types_of(time_types);
    plan->ntimes = types.size();

    nb::dict parsed;
    // list(tags.items()): ours alone, each pair held while the filter is made.
    nb::list items(parsing_info.attr("tags").attr("items")());
    for (nb::handle item : items) {
        std::vector<nb::object> kv = unpack(item, 2);
        nb::handle name = kv[0], tag = kv[1];
        if (!nb::isinstance<nb::str>(name))
            raise(PyExc_TypeError, "filter names must be texts, not " + class_name(name));
        Filter f;
        f.name = nb::borrow(name);
        nb::object regex = tag.attr("regex");
        if (nb::isinstance<nb::str>(regex)) regex = st.re_compile(regex);
        f.search = regex.attr("search");
        long groups = nb::cast<long>(regex.attr("groups"));
        f.group = nb::int_(groups >= 1 ? 1 : 0);
        nb::object cast = tag.attr("cast_to");
        if (!cast.is_none()) f.cast = cast;
        bool history = truthy(tag.attr("save_history"));
        bool join = truthy(tag.attr("join"));
        bool stamped = truthy(tag.attr("timestamp"));
        f.mode = history ? kHistory : join ? kJoin : kLast;
        f.timed = history && stamped;
        parsed[name] = nb::none();
        if (stamped && f.mode == kLast) {
            for (nb::handle t : types) {
                // hot: a parser is made per log (bench/processor.py, 10,000
                // logs); str.format through a call costs more than the rest
                // of the set-up together.
                nb::object key = check(PyUnicode_FromFormat("%U_time_%U", t.ptr(), name.ptr()));
                parsed[key] = nb::none();
                f.time_keys.push_back(key);
            }
        }
        nb::object pattern = regex.attr("pattern");
        long flags = nb::cast<long>(regex.attr("flags"));
        Py_ssize_t n;
        const char* p = PyUnicode_Check(pattern.ptr()) ? PyUnicode_AsUTF8AndSize(pattern.ptr(), &n) : nullptr;
        if (p) {
            analyse(std::string_view(p, (size_t)n), flags, f);
        } else {
            PyErr_Clear();  // a pattern text with lone surrogates: no literal
            f.prefilter = false;
        }
        plan->filters.push_back(std::move(f));
    }
    nb::object cap = check(PyCapsule_New(plan.get(), kPlanCapsule, [](PyObject* c) {
        delete static_cast<Plan*>(PyCapsule_GetPointer(c, kPlanCapsule));
    }));
    plan.release();
    self.attr("parsing_info") = parsing_info;
    self.attr("timestamp") = timestamp;
    self.attr("time_types") = types;
    self.attr("time_scale") = time_scale;
    self.attr("parsed") = parsed;
    self.attr("_plan") = cap;
}

void process_line(nb::handle self, nb::handle line) {
    Held held = plan_of(self);
    nb::object parsed = self.attr("parsed");
    if (PyUnicode_Check(line.ptr())) {
        Py_ssize_t n;
        const char* p = PyUnicode_AsUTF8AndSize(line.ptr(), &n);
        if (p) {
            Line(*held.plan, std::string_view(p, (size_t)n), line.ptr()).apply(parsed);
            return;
        }
        // Lone surrogates: their bytes still leave every literal's bytes intact.
        PyErr_Clear();
        nb::object raw = check(PyUnicode_AsEncodedString(line.ptr(), "utf-8", "surrogatepass"));
        Line(*held.plan, std::string_view(PyBytes_AS_STRING(raw.ptr()), (size_t)PyBytes_GET_SIZE(raw.ptr())),
             line.ptr())
            .apply(parsed);
        return;
    }
    if (PyBytes_Check(line.ptr())) {
        Line(*held.plan, std::string_view(PyBytes_AS_STRING(line.ptr()), (size_t)PyBytes_GET_SIZE(line.ptr())),
             nullptr)
            .apply(parsed);
        return;
    }
    raise(PyExc_TypeError, "process_line expects a str or bytes line, not " + class_name(line));
}

nb::object general_parser(nb::handle path, nb::handle parsing_info, nb::handle timestamp, nb::handle time_types,
                          nb::handle time_scale) {
    nb::object parser = st.GeneralParser(parsing_info, timestamp, time_types, time_scale);
    Held held = plan_of(parser);
    nb::object parsed = parser.attr("parsed");
    LineReader in(path);
    std::string_view line;
    while (in.next(line)) {
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        Line(*held.plan, line, nullptr).apply(parsed);
    }
    in.close();
    return parsed;
}

}  // namespace
}  // namespace logparser

NB_MODULE(_logparser, m) {
    m.doc() = "The line parser of run outputs and logs, offered through quelmor.internalutils.";
    using namespace logparser;
    st.re_compile = nb::object(import("re").attr("compile")).release();

    Class c(m, "GeneralParser", {},
            "Applies the filters of a ParsingInfo to lines of text.\n\n"
            "Each line goes through every filter in order; the values land in the\n"
            "dict `parsed`, which holds every field from the start (None until a\n"
            "line gives it a value). With `timestamp` None a line starting with\n"
            "runsolver's time stamp (\"0.52/1.03\\t\": CPU and wall time) has it\n"
            "stripped and read as the line's times; a true `timestamp` takes any\n"
            "number of \"/\"-separated times before the tab; a false one reads lines\n"
            "as they are. The times are named by `time_types` (default ('cpu',\n"
            "'wall'), runsolver's order), in seconds, or milliseconds with\n"
            "`time_scale` 'ms'.");
    c.def({"__init__", "self, parsing_info, timestamp=None, time_types=None, time_scale=None"}, parser_init);
    c.def({"process_line", "self, line -> None",
           "Applies the filters to one line (a str, or UTF-8 bytes), without its line end."},
          process_line);
    st.GeneralParser = c.finish().release();

    def_function(m,
                 {"general_parser", "path, parsing_info, timestamp=None, time_types=None, time_scale=None",
                  "Parses the file at `path` line by line with a GeneralParser and returns\n"
                  "its dict of fields (None for a field no line gave). Lines end at \"\\n\"\n"
                  "(a \"\\r\" before it is dropped) and are read as UTF-8, undecodable\n"
                  "bytes replaced."},
                 general_parser);
}
