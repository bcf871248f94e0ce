// DefaultQueue: a thin wrapper over the host's queue.Queue that hands back a default instead of
// failing, and drops what does not fit, unless the caller asks for the queue's own errors.
#include <optional>

#include "lt/bind.hpp"
#include "lt/host.hpp"
#include "parts.hpp"

namespace lt::utility {
namespace {

py::object queue_error(const char* name) { return py::module_::import("queue").attr(name); }

// Every argument after self goes to the host queue's own constructor, which words its errors.
void init(py::object self, Positionals args, Keywords kwargs) {
    py::object queue_type = py::module_::import("queue").attr("Queue");
    self.attr("_queue") = steal(PyObject_Call(queue_type.ptr(), args.items.ptr(), kwargs.items.ptr()));
}

py::object get(py::object self, bool block, std::optional<double> timeout, py::object default_item,
               py::object raise_error) {
    py::object queue = self.attr("_queue");
    try {
        return queue.attr("get")(py::bool_(block), timeout ? py::object(py::float_(*timeout)) : py::none());
    } catch (py::error_already_set& e) {
        py::object empty = queue_error("Empty");
        if (!e.matches(empty)) throw;
        if (arg_bool(raise_error)) raise_fresh_from(empty, e);
        return default_item;
    }
}

void put(py::object self, py::object item, bool block, std::optional<double> timeout,
         py::object raise_error) {
    py::object queue = self.attr("_queue");
    try {
        queue.attr("put")(item, py::bool_(block), timeout ? py::object(py::float_(*timeout)) : py::none());
    } catch (py::error_already_set& e) {
        py::object full = queue_error("Full");
        if (!e.matches(full)) throw;
        if (arg_bool(raise_error)) raise_fresh_from(full, e);
    }
}

// qsize, empty and full are the host queue's own.
template <const char* Name>
py::object forward(py::object self) {
    return self.attr("_queue").attr(Name)();
}
constexpr char kQsize[] = "qsize", kEmpty[] = "empty", kFull[] = "full";

}  // namespace

void define_default_queue(py::module_& m) {
    ClassBuilder cls(m, "DefaultQueue");
    cls.doc("Default Queue returns a default value if not available");
    cls.def("__init__", {}, &init);
    cls.def("qsize", {}, &forward<kQsize>);
    cls.def("empty", {}, &forward<kEmpty>);
    cls.def("full", {}, &forward<kFull>);
    cls.def("get",
            {{"block", py::bool_(true)},
             {"timeout", py::none()},
             {"default_item", py::none()},
             {"raise_error", py::bool_(false)}},
            &get);
    cls.def("put",
            {"item", {"block", py::bool_(true)}, {"timeout", py::none()}, {"raise_error", py::bool_(false)}},
            &put);
    cls.build();
}

}  // namespace lt::utility
