// DefaultQueue: a thin wrapper over the host's queue.Queue that hands back a default instead of
// failing, and drops what does not fit, unless the caller asks for the queue's own errors.
#include "lt/args.hpp"
#include "lt/host.hpp"
#include "parts.hpp"

namespace lt::utility {
namespace {

py::object queue_error(const char* name) { return py::module_::import("queue").attr(name); }

py::object init(py::args args, py::kwargs kwargs) {
    if (args.size() < 1) throw py::type_error("DefaultQueue.__init__() missing 1 required positional argument: 'self'");
    py::object self = args[0];
    py::tuple rest(args.size() - 1);
    for (size_t i = 1; i < args.size(); ++i) rest[i - 1] = args[i];
    PyObject* q = PyObject_Call(py::module_::import("queue").attr("Queue").ptr(), rest.ptr(),
                                kwargs.ptr());
    if (!q) throw py::error_already_set();
    self.attr("_queue") = py::reinterpret_steal<py::object>(q);
    return py::none();
}

template <const char* Name, const char* Qualified>
py::object forward(py::args args, py::kwargs kwargs) {
    static const auto* sig = new Signature(Qualified, {"self"});
    auto a = sig->bind(args, kwargs);
    return a[0].attr("_queue").attr(Name)();
}

constexpr char kQsize[] = "qsize", kQsizeQ[] = "DefaultQueue.qsize";
constexpr char kEmpty[] = "empty", kEmptyQ[] = "DefaultQueue.empty";
constexpr char kFull[] = "full", kFullQ[] = "DefaultQueue.full";

py::object get(py::args args, py::kwargs kwargs) {
    static const auto* sig = new Signature(
        "DefaultQueue.get", {"self",
                             {"block", py::bool_(true)},
                             {"timeout", py::none()},
                             {"default_item", py::none()},
                             {"raise_error", py::bool_(false)}});
    auto a = sig->bind(args, kwargs);
    py::bool_ block(arg_bool(a[1]));
    py::object timeout = arg_float_obj_or_none(a[2], "timeout");
    py::object queue = a[0].attr("_queue");
    try {
        return queue.attr("get")(block, timeout);
    } catch (py::error_already_set& e) {
        py::object empty = queue_error("Empty");
        if (!e.matches(empty)) throw;
        if (arg_bool(a[4])) raise_fresh_from(empty, e);
        return a[3];
    }
}

py::object put(py::args args, py::kwargs kwargs) {
    static const auto* sig = new Signature("DefaultQueue.put", {"self",
                                                                "item",
                                                                {"block", py::bool_(true)},
                                                                {"timeout", py::none()},
                                                                {"raise_error", py::bool_(false)}});
    auto a = sig->bind(args, kwargs);
    py::bool_ block(arg_bool(a[2]));
    py::object timeout = arg_float_obj_or_none(a[3], "timeout");
    py::object queue = a[0].attr("_queue");
    try {
        queue.attr("put")(a[1], block, timeout);
    } catch (py::error_already_set& e) {
        py::object full = queue_error("Full");
        if (!e.matches(full)) throw;
        if (arg_bool(a[4])) raise_fresh_from(full, e);
    }
    return py::none();
}

}  // namespace

void define_default_queue(py::module_& m) {
    ClassBuilder cls(m, "DefaultQueue");
    cls.doc("Default Queue returns a default value if not available");
    // A native function named "__init__" is taken for a native constructor by the binding library,
    // so the initialiser is registered under another name.
    cls.ns()["__init__"] = as_method(py::cpp_function(&init, py::name("DefaultQueue_init")));
    cls.def("qsize", &forward<kQsize, kQsizeQ>);
    cls.def("empty", &forward<kEmpty, kEmptyQ>);
    cls.def("full", &forward<kFull, kFullQ>);
    cls.def("get", &get);
    cls.def("put", &put);
    cls.build();
}

}  // namespace lt::utility
