// Reading a file line by line natively: binary chunks of 1 MiB through the
// file's own read(), split at "\n", so a big file never needs one Python
// object a line or its whole text in memory.
#pragma once

#include <string>
#include <string_view>

#include "qn.hpp"

namespace qn {

// The lines of a file opened with open(path, "rb"); line numbers count
// from 1. The file is closed by close() or, dropping any error of its own,
// by the destructor.
class LineReader {
public:
    explicit LineReader(nb::handle path);
    ~LineReader();
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;
    void close();

    // The next line without its "\n" (a "\r" before it stays); false at the
    // end of the file.
    bool next(std::string_view& line);

    // The next run of whole lines, their line ends included, or the rest of
    // the file at its end; false when nothing is left. For readers that find
    // line ends themselves (and count lines): a run ends after a "\n" or a
    // "\r", never between the "\r" and the "\n" of a "\r\n". The byte just
    // after the run can be read ("\0" at the end of the file), so a loop
    // over bytes that stops at line ends needs no bound check. Not to be
    // mixed with next() on one reader.
    bool block(std::string_view& run);

    long long lnum = 0;

private:
    void fill();

    nb::object file_, read_;
    // The text not yet handed out is data_[pos_, size_): in the last chunk
    // read (a bytes object, used in place) or, when a line runs over from
    // one chunk into the next, in buf_. Both end in a "\0".
    nb::object chunk_;
    std::string buf_;
    const char* data_ = "";
    size_t pos_ = 0, size_ = 0;
    bool eof_ = false;
};

}  // namespace qn
