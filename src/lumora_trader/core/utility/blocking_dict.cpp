// BlockingDict: a map shared between threads in which readers wait for entries on one host
// condition variable. Its state lives in public attributes, read afresh at every step.
#include <chrono>

#include "lt/args.hpp"
#include "lt/host.hpp"
#include "parts.hpp"

namespace lt::utility {
namespace {

bool contains(py::handle mapping, py::handle key) {
    int found = PySequence_Contains(mapping.ptr(), key.ptr());
    if (found < 0) throw py::error_already_set();
    return found == 1;
}

bool truth(py::handle value) {
    int t = PyObject_IsTrue(value.ptr());
    if (t < 0) throw py::error_already_set();
    return t == 1;
}

py::object init(py::args args, py::kwargs kwargs) {
    static const auto* sig = new Signature("BlockingDict.__init__", {"self"});
    auto a = sig->bind(args, kwargs);
    py::object self = a[0];
    py::module_ threading = py::module_::import("threading");
    self.attr("queue") = py::dict();
    self.attr("cv") = threading.attr("Condition")(threading.attr("RLock")());
    self.attr("count") = py::int_(0);
    return py::none();
}

py::object put(py::args args, py::kwargs kwargs) {
    static const auto* sig = new Signature("BlockingDict.put", {"self", "key", "value"});
    auto a = sig->bind(args, kwargs);
    py::object self = a[0];
    py::object cv = self.attr("cv");
    return with_lock(cv, [&]() -> py::object {
        self.attr("queue")[a[1]] = a[2];
        cv.attr("notify_all")();
        return py::none();
    });
}

py::object pop(py::args args, py::kwargs kwargs) {
    static const auto* sig = new Signature("BlockingDict.pop", {"self"});
    auto a = sig->bind(args, kwargs);
    py::object self = a[0];
    py::object cv = self.attr("cv");
    return with_lock(cv, [&]() -> py::object {
        while (!truth(self.attr("queue"))) cv.attr("wait")();
        // The most recently added key still present; a key stored again keeps its older place.
        return self.attr("queue").attr("popitem")();
    });
}

// One overall deadline for the whole call: wake-ups for other keys do not restart the limit, so a
// steady stream of puts cannot keep a reader with a time-out blocked forever.
py::object get(py::args args, py::kwargs kwargs) {
    static const auto* sig = new Signature(
        "BlockingDict.get", {"self", "key", {"timeout", py::none()}, {"default_item", py::none()}});
    auto a = sig->bind(args, kwargs);
    py::object self = a[0];
    const py::object& key = a[1];
    std::optional<double> timeout = arg_float_or_none(a[2], "timeout");
    const py::object& default_item = a[3];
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

py::object iter(py::args args, py::kwargs kwargs) {
    static const auto* sig = new Signature("BlockingDict.__iter__", {"self"});
    return sig->bind(args, kwargs)[0];
}

// One shared cursor per dictionary: a loop left early makes the next loop go on where it stopped.
py::object next(py::args args, py::kwargs kwargs) {
    static const auto* sig = new Signature("BlockingDict.__next__", {"self"});
    auto a = sig->bind(args, kwargs);
    py::object self = a[0];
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
        PyObject* k = PyObject_GetItem(keys.ptr(), (count - one).ptr());
        if (!k) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(k);
    });
}

}  // namespace

void define_blocking_dict(py::module_& m) {
    ClassBuilder cls(m, "BlockingDict");
    cls.doc("Blocking dict can be used to store orders and deals in the gateway");
    // A native function named "__init__" is taken for a native constructor by the binding library,
    // so the initialiser is registered under another name.
    cls.ns()["__init__"] = as_method(py::cpp_function(&init, py::name("BlockingDict_init")));
    cls.def("put", &put);
    cls.def("pop", &pop);
    cls.def("get", &get);
    cls.def("__iter__", &iter);
    cls.def("__next__", &next);
    cls.build();
}

}  // namespace lt::utility
