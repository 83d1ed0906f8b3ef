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

}  // namespace support
