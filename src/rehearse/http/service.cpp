// The HTTP face of the preview: the three route handlers, the event stream and its NaN cleaning.
#include "rehearse/rehearse.hpp"

#include "support/console.hpp"
#include "support/errors.hpp"
#include "support/functions.hpp"
#include "support/operators.hpp"

#include <cmath>

namespace rehearse {

namespace {

using namespace support::py::literals;
using support::Arguments;
using support::AsyncGenerator;
using support::Coroutine;
using support::from;
using support::truthy;

const char* const kNoDataset =
    "No dataset provided. Connect a repository or upload a dataset file to run simulation.";

// Depth accounting of a recursive walk: RecursionError past the interpreter's limit.
struct RecursionGuard {
    RecursionGuard() {
        if (Py_EnterRecursiveCall(" in _sanitize")) throw py::error_already_set();
    }
    ~RecursionGuard() { Py_LeaveRecursiveCall(); }
    RecursionGuard(const RecursionGuard&) = delete;
    RecursionGuard& operator=(const RecursionGuard&) = delete;
};

// `_sanitize`: NaN and infinities to None in a copy of nested dicts and lists.
py::object sanitize(py::handle obj) {
    if (PyFloat_Check(obj.ptr())) {
        double value = PyFloat_AS_DOUBLE(obj.ptr());
        if (std::isnan(value) || std::isinf(value)) return py::none();
        return py::reinterpret_borrow<py::object>(obj);
    }
    if (PyDict_Check(obj.ptr())) {
        RecursionGuard depth;
        py::dict cleaned;
        if (PyDict_CheckExact(obj.ptr())) {
            PyObject* key = nullptr;
            PyObject* value = nullptr;
            Py_ssize_t position = 0;
            while (PyDict_Next(obj.ptr(), &position, &key, &value)) {
                py::object held_key = py::reinterpret_borrow<py::object>(key);
                py::object held_value = py::reinterpret_borrow<py::object>(value);
                cleaned[held_key] = sanitize(held_value);
            }
        } else {  // a subclass may order its items its own way
            for (py::handle item : obj.attr("items")()) cleaned[item[py::int_(0)]] = sanitize(item[py::int_(1)]);
        }
        return cleaned;
    }
    if (PyList_Check(obj.ptr())) {
        RecursionGuard depth;
        py::list cleaned;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(obj.ptr()); ++i) {
            py::object element = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(obj.ptr(), i));
            cleaned.append(sanitize(element));
        }
        return cleaned;
    }
    return py::reinterpret_borrow<py::object>(obj);
}

// `_stream()`: each event as one Server-Sent Events frame; the end marker ends the stream
// unframed. The queue is a parameter, so the collector sees what a waiting stream holds.
AsyncGenerator event_stream(py::object queue, py::dict globals) {
    static const support::Method get("get");
    static const py::handle done_key = py::str("__done__").release();  // kept for the process
    for (;;) {
        py::object frame;
        {
            py::object item = co_await get(queue);
            if (truthy(get(item, done_key))) co_return;
            py::object cleaned = module_global(globals, "_sanitize")(item);
            py::object json = from("json", "dumps")(cleaned);
            frame = support::checked(PyUnicode_FromFormat("data: %U\n\n", json.ptr()));
        }
        co_yield std::move(frame);
    }
}

// What the stream's object carries of `_stream`, the route's nested function; made at start-up
// and kept for the process.
const support::FunctionCode* stream_code = nullptr;

Coroutine training_simulate(py::dict globals, py::object req) {
    py::object dataset = req.attr("dataset");
    if (!truthy(dataset))
        support::raise(module_global(globals, "HTTPException")("status_code"_a = 400, "detail"_a = kNoDataset));

    support::print_line(py::str("[simulate:route] POST /training/simulate \u2014 model={} rows={} rank={} lr={}")
                            .format(req.attr("model_id"), py::len(dataset), req.attr("rank"), req.attr("lr")));

    py::object queue = from("asyncio", "Queue")();
    py::object loop = from("asyncio", "get_event_loop")();
    py::object executor = from("concurrent.futures", "ThreadPoolExecutor")("max_workers"_a = 1);
    // Nobody awaits the run: it reports its own failures as events and ends the
    // stream with its end marker, whatever happens to the client.
    loop.attr("run_in_executor")(executor, module_global(globals, "_run_simulation"), req, queue, loop);

    py::object stream = support::wrap(event_stream(queue, globals), *stream_code);
    py::dict headers = support::record("Cache-Control"_a = "no-cache", "Connection"_a = "keep-alive");
    co_return module_global(globals, "StreamingResponse")(stream, "media_type"_a = "text/event-stream",
                                                   "headers"_a = headers);
}

Coroutine dataset_quality(py::dict globals, py::object req) {
    py::object answer;
    try {
        answer = module_global(globals, "_run_dataset_quality")(req.attr("dataset"));
    } catch (py::error_already_set& error) {
        if (!support::is_ordinary(error)) throw;
        answer = support::record("error"_a = support::error_text(error));
    }
    co_return answer;
}

Coroutine compare_simulations(py::dict globals, py::object req) {
    py::object result_a = req.attr("result_a");
    py::object result_b = req.attr("result_b");
    co_return module_global(globals, "compare_simulation_results")(
        result_a, result_b, "label_a"_a = req.attr("label_a"), "label_b"_a = req.attr("label_b"));
}

// `@router.post(path) async def <name>(req: "<record>"): "<doc>"`.
void define_route(py::module_& module, const char* path, const char* name, const char* record, const char* doc,
                  Coroutine (*handler)(py::dict, py::object)) {
    py::dict globals = module.attr("__dict__");
    py::object function = support::define_function<support::Kind::coroutine>(
        module, name, {{.name = "req", .annotation = py::str(record)}}, doc,
        [globals, handler](const Arguments& arguments) { return handler(globals, arguments[0]); });
    module.attr(name) = module.attr("router").attr("post")(path)(function);
}

}  // namespace

void register_service(py::module_& module) {
    stream_code = new support::FunctionCode(
        support::function_code(module, "training_simulate.<locals>._stream", CO_ASYNC_GENERATOR));
    define_route(module, "/training/simulate", "training_simulate", "SimulateRequest",
                 "Stream a preview of the fine-tuning run as Server-Sent Events.", &training_simulate);
    py::object any = module.attr("Any");
    support::define_function(module, "_sanitize",
                             {{.name = "obj", .annotation = any}, {.name = "->", .annotation = any}},
                             "A copy of nested dicts and lists with NaN and infinite floats as None.", &sanitize);
    define_route(module, "/training/dataset-quality", "dataset_quality", "DatasetQualityRequest",
                 "The quality report of the request's dataset.", &dataset_quality);
    register_compare(module);
    define_route(module, "/training/simulate/compare", "compare_simulations", "CompareRequest",
                 "The comparison of the two preview results of the request.", &compare_simulations);
}

}  // namespace rehearse
