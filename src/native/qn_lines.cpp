/*
 * Serves a file as views into one window of unread text, without copying it out. Both readers loop
 * the same way: hand out what the window already holds, else call fill(), which puts the unread
 * tail in front of a new chunk. An empty chunk marks the end, after which the tail goes out as the
 * last piece. A view therefore holds only until the next call on the reader or its destruction.
 */
#include "qn_lines.hpp"

#include <cstring>

namespace qn {

LineReader::LineReader(nb::handle path) {
    file_ = call(getattr(import("builtins"), QN_STR("open")), path, QN_STR("rb"));
    read_ = getattr(file_, QN_STR("read"));
}

LineReader::~LineReader() {
    if (file_.is_valid()) {
        PyObject *t, *v, *tb;
        // close() runs Python code, which must not start with an error set, so a pending one is
        // put aside here and put back afterwards.
        PyErr_Fetch(&t, &v, &tb);
        PyObject* r = PyObject_CallMethod(file_.ptr(), "close", nullptr);
        Py_XDECREF(r);
        PyErr_Clear();
        PyErr_Restore(t, v, tb);
    }
}

void LineReader::close() {
    // Emptied before the call, so the destructor does not close again even when this close()
    // raises.
    nb::object f = std::move(file_);
    call_method(f, QN_STR("close"));
}

bool LineReader::next(std::string_view& line) {
    while (true) {
        if (const void* nl = memchr(data_ + pos_, '\n', size_ - pos_)) {
            size_t at = (size_t)((const char*)nl - data_);
            line = std::string_view(data_ + pos_, at - pos_);
            pos_ = at + 1;
            ++lnum;
            return true;
        }
        if (eof_) {
            if (pos_ >= size_) return false;
            line = std::string_view(data_ + pos_, size_ - pos_);
            pos_ = size_;
            ++lnum;
            return true;
        }
        fill();
    }
}

bool LineReader::block(std::string_view& run) {
    while (true) {
        if (eof_) {
            if (pos_ >= size_) return false;
            run = std::string_view(data_ + pos_, size_ - pos_);
            pos_ = size_;
            return true;
        }
        // Back to the last line end, passing over a "\r" the next chunk may
        // continue with "\n".
        size_t k = size_;
        while (k > pos_ && data_[k - 1] != '\n' && (data_[k - 1] != '\r' || k == size_)) --k;
        // With "ab\r\ncd\r" unread, k stops at 4, and "cd\r" waits for the next chunk. k equal to
        // pos_ means no usable line end yet.
        if (k > pos_) {
            run = std::string_view(data_ + pos_, k - pos_);
            pos_ = k;
            return true;
        }
        fill();
    }
}

void LineReader::fill() {
    // Reading a big file is a long native loop: let Ctrl-C in between chunks.
    if (PyErr_CheckSignals() < 0) throw_error();
    nb::object chunk = call(read_, int_(1 << 20));
    char* data;
    Py_ssize_t size;
    if (PyBytes_AsStringAndSize(chunk.ptr(), &data, &size) < 0) throw_error();
    if (size == 0) {
        eof_ = true;
        return;
    }
    if (pos_ == size_) {
        // Nothing left over (a small file, read at once): the chunk in place.
        chunk_ = std::move(chunk);
        buf_.clear();
        data_ = data;
        size_ = (size_t)size;
    } else {
        // Built apart because data_ may point into buf_ or chunk_: both must stay untouched until
        // the tail is copied.
        std::string joined;
        joined.reserve(size_ - pos_ + (size_t)size);
        joined.append(data_ + pos_, size_ - pos_).append(data, (size_t)size);
        buf_.swap(joined);
        chunk_.reset();
        data_ = buf_.data();
        size_ = buf_.size();
    }
    pos_ = 0;
}

}  // namespace qn
