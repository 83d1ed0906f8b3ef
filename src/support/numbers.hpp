// Rounding and number texts with the interpreter's own correctly rounded conversions.
#pragma once

#include "support/python.hpp"

#include <cmath>
#include <string>

namespace support {

namespace detail {
inline std::string format_double(double value, char code, int precision, int flags) {
    char* text = PyOS_double_to_string(value, code, precision, flags, nullptr);
    if (text == nullptr) throw py::error_already_set();
    std::string result(text);
    PyMem_Free(text);
    return result;
}
}  // namespace detail

// `round(value, places)` for places >= 0: the exact double rounded to `places` decimals,
// ties to the even digit, then the nearest double to that decimal (0.125 -> 0.12).
inline double round_to(double value, int places) {
    if (!std::isfinite(value) || places > 323) return value;
    std::string text = detail::format_double(value, 'f', places, 0);
    double result = PyOS_string_to_double(text.c_str(), nullptr, nullptr);
    if (result == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return result;
}

// `str(value)` / `repr(value)` of a float: the shortest text that reads back exactly
// ("0.1", "1e-05", "2.0", "inf", "nan").
inline std::string plain_text(double value) {
    return detail::format_double(value, 'r', 0, Py_DTSF_ADD_DOT_0);
}

// f"{value:.{places}f}"
inline std::string fixed_text(double value, int places) {
    return detail::format_double(value, 'f', places, 0);
}

// f"{value:.{places}e}"
inline std::string scientific_text(double value, int places) {
    return detail::format_double(value, 'e', places, 0);
}

// f"{value:,}" of an integer: digits in groups of three from the right ("500,000", "-1,024").
inline std::string grouped_text(long long value) {
    std::string digits = std::to_string(value);
    std::size_t first = digits[0] == '-' ? 1 : 0;
    for (std::size_t at = digits.size(); at > first + 3; at -= 3) digits.insert(at - 3, 1, ',');
    return digits;
}

}  // namespace support
