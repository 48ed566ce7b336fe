// Class docstrings as a class statement stores them.
#pragma once

#include <initializer_list>
#include <string>

namespace qn {

// The docstring of a class body whose lines are indented by four spaces:
// a line break, each line indented and followed by a line break, then the
// indentation of the closing quotes.
inline std::string docstring(std::initializer_list<const char*> lines) {
    std::string d = "\n";
    for (const char* l : lines) d += std::string("    ") + l + "\n";
    return d + "    ";
}

}  // namespace qn
