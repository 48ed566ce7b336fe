#include "qn_lines.hpp"

namespace qn {

namespace {

// builtins.open as it is now, found in sys.modules rather than through the
// import machinery: small files are read often.
nb::object builtin_open() {
    PyObject* m = PyImport_GetModule(QN_STR("builtins"));
    if (!m && PyErr_Occurred()) throw_error();
    nb::object mod = m ? nb::steal(m) : import("builtins");
    return getattr(mod, QN_STR("open"));
}

}  // namespace

LineReader::LineReader(nb::handle path) {
    file_ = call(builtin_open(), path, QN_STR("rb"));
    read_ = getattr(file_, QN_STR("read"));
}

LineReader::~LineReader() {
    if (file_.is_valid()) {
        PyObject *t, *v, *tb;
        PyErr_Fetch(&t, &v, &tb);
        PyObject* r = PyObject_CallMethod(file_.ptr(), "close", nullptr);
        Py_XDECREF(r);
        PyErr_Clear();
        PyErr_Restore(t, v, tb);
    }
}

void LineReader::close() {
    nb::object f = std::move(file_);
    call_method(f, QN_STR("close"));
}

bool LineReader::next(std::string_view& line) {
    while (true) {
        size_t nl = buf_.find('\n', pos_);
        if (nl != std::string::npos) {
            line = std::string_view(buf_).substr(pos_, nl - pos_);
            pos_ = nl + 1;
            ++lnum;
            return true;
        }
        if (eof_) {
            if (pos_ >= buf_.size()) return false;
            line = std::string_view(buf_).substr(pos_);
            pos_ = buf_.size();
            ++lnum;
            return true;
        }
        fill();
    }
}

bool LineReader::block(std::string_view& run) {
    while (true) {
        const char* data = buf_.data();
        size_t size = buf_.size();
        if (eof_) {
            if (pos_ >= size) return false;
            run = std::string_view(data + pos_, size - pos_);
            pos_ = size;
            return true;
        }
        // Back to the last line end, passing over a "\r" the next chunk may
        // continue with "\n".
        size_t k = size;
        while (k > pos_ && data[k - 1] != '\n' && (data[k - 1] != '\r' || k == size)) --k;
        if (k > pos_) {
            run = std::string_view(data + pos_, k - pos_);
            pos_ = k;
            return true;
        }
        fill();
    }
}

void LineReader::fill() {
    buf_.erase(0, pos_);
    pos_ = 0;
    // Reading a big file is a long native loop: let Ctrl-C in between chunks.
    if (PyErr_CheckSignals() < 0) throw_error();
    nb::object chunk = call(read_, int_(1 << 20));
    char* data;
    Py_ssize_t size;
    if (PyBytes_AsStringAndSize(chunk.ptr(), &data, &size) < 0) throw_error();
    if (size == 0)
        eof_ = true;
    else
        buf_.append(data, (size_t)size);
}

}  // namespace qn
