// `with manager:` from C++: a Python context manager around a C++ body.
#pragma once

#include "support/errors.hpp"
#include "support/python.hpp"

#include <type_traits>

namespace support {

// Call inside a `catch`: `__exit__` with the handled error, as the `with` statement passes it.
inline void exit_with_current_error(py::handle exit) {
    // A C++ failure is passed on as the Python error it leaves as (errors.hpp).
    py::error_already_set error = current_python_error();
    // An error raised from C has no traceback yet: the `with` statement passes None.
    py::object trace = error.trace() ? error.trace() : py::none();
    exit(error.type(), error.value(), trace);
}

// Enters `manager`, runs `body()` and exits on every path. Managers that suppress the error
// (`__exit__` returning true) are not supported: the error leaves all the same. Grad-mode
// managers such as torch.enable_grad() never suppress.
template <typename Body>
decltype(auto) with_context(py::handle manager, Body&& body) {
    py::object exit = manager.attr("__exit__");
    manager.attr("__enter__")();
    if constexpr (std::is_void_v<std::invoke_result_t<Body&>>) {
        try {
            body();
        } catch (...) {
            exit_with_current_error(exit);
            throw;
        }
        exit(py::none(), py::none(), py::none());
    } else {
        auto result = [&] {
            try {
                return body();
            } catch (...) {
                exit_with_current_error(exit);
                throw;
            }
        }();
        exit(py::none(), py::none(), py::none());
        return result;
    }
}

// `with manager:` kept open over a C++ scope that no single body call covers, such as one
// that spans a generator's suspensions: entered on construction, exited on destruction.
// `__exit__` is told of no error (a destructor cannot see which one is passing) and cannot
// suppress one, so use it for managers that only set and restore state (torch.no_grad()).
class ContextScope {
public:
    explicit ContextScope(py::handle manager) : exit_(manager.attr("__exit__")) { manager.attr("__enter__")(); }
    ~ContextScope() {
        try {
            exit_(py::none(), py::none(), py::none());
        } catch (py::error_already_set& error) {
            error.discard_as_unraisable("leaving a context scope");
        }
    }
    ContextScope(const ContextScope&) = delete;
    ContextScope& operator=(const ContextScope&) = delete;

private:
    py::object exit_;
};

}  // namespace support
