// BlockingDict: a map shared between threads in which readers wait for entries on one host
// condition variable. Its state lives in public attributes, read afresh at every step.
#include <chrono>
#include <optional>

#include "lt/bind.hpp"
#include "lt/host.hpp"
#include "parts.hpp"

namespace lt::utility {
namespace {

void init(py::object self) {
    py::module_ threading = py::module_::import("threading");
    self.attr("queue") = py::dict();
    self.attr("cv") = threading.attr("Condition")(threading.attr("RLock")());
    self.attr("count") = py::int_(0);
}

void put(py::object self, py::object key, py::object value) {
    py::object cv = self.attr("cv");
    with_lock(cv, [&] {
        self.attr("queue")[key] = value;
        cv.attr("notify_all")();
    });
}

py::object pop(py::object self) {
    py::object cv = self.attr("cv");
    return with_lock(cv, [&]() -> py::object {
        while (!truth(self.attr("queue"))) cv.attr("wait")();
        // The most recently added key still present; a key stored again keeps its older place.
        return self.attr("queue").attr("popitem")();
    });
}

// One overall deadline for the whole call: wake-ups for other keys do not restart the limit, so a
// steady stream of puts cannot keep a reader with a time-out blocked forever.
py::object get(py::object self, py::object key, std::optional<double> timeout,
               py::object default_item) {
    py::object cv = self.attr("cv");
    using clock = std::chrono::steady_clock;
    const auto start = clock::now();
    return with_lock(cv, [&]() -> py::object {
        while (!contains(self.attr("queue"), key)) {
            if (!timeout) {
                cv.attr("wait")();
                continue;
            }
            double left = *timeout - std::chrono::duration<double>(clock::now() - start).count();
            if (left <= 0.0) return default_item;
            if (!truth(cv.attr("wait")(left))) return default_item;
        }
        return self.attr("queue")[key];
    });
}

// One shared cursor per dictionary: a loop left early makes the next loop go on where it stopped.
py::object next(py::object self) {
    py::object cv = self.attr("cv");
    return with_lock(cv, [&]() -> py::object {
        py::object queue = self.attr("queue");
        py::object count = self.attr("count");
        py::int_ size(py::len(queue));
        if (count.equal(size)) {
            self.attr("count") = py::int_(0);
            throw py::stop_iteration();
        }
        py::object one = py::int_(1);
        count = count + one;
        self.attr("count") = count;
        py::list keys(queue.attr("keys")());
        return steal(PyObject_GetItem(keys.ptr(), (count - one).ptr()));
    });
}

}  // namespace

void define_blocking_dict(py::module_& m) {
    ClassBuilder cls(m, "BlockingDict");
    cls.doc("Blocking dict can be used to store orders and deals in the gateway");
    cls.def("__init__", {}, &init);
    cls.def("put", {"key", "value"}, &put);
    cls.def("pop", {}, &pop);
    cls.def("get", {"key", {"timeout", py::none()}, {"default_item", py::none()}}, &get);
    cls.def("__iter__", {}, [](py::object self) { return self; });
    cls.def("__next__", {}, &next);
    cls.build();
}

}  // namespace lt::utility
