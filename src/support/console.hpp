// Console lines: printed through the interpreter's sys.stdout and flushed at once.
#pragma once

#include "support/python.hpp"

#include <string_view>

namespace support {

// `print(line, flush=True)`: goes wherever Python's own prints go (so output order
// matches them and test capture sees it).
inline void print_line(std::string_view line) {
    from("builtins", "print")(py::str(line.data(), line.size()), "flush"_a = true);
}

// The same for a line that is already a Python text.
inline void print_line(py::handle line) { from("builtins", "print")(line, "flush"_a = true); }

}  // namespace support
