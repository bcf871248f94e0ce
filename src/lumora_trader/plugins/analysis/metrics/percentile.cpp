// Named quantile aggregators. Each one is a callable object that keeps its percentile and answers
// to __name__ ("percentile_5.0", the label pandas gives its result row) and __qualname__ like the
// nested function it stands for. Called on a single value it fails with the value's own
// AttributeError, which is how pandas' Series.agg tells an aggregation from an element-wise map.
#include <string>

#include "lt/bind.hpp"
#include "metrics_internal.hpp"

namespace lt_metrics {

namespace {

struct PercentileAggregator {
    double n;
    py::str name;
};

// Called as the function it stands for, so its argument errors count only `x`, never the
// aggregator itself (which a method definition would count as `self`).
py::object call_aggregator(const PercentileAggregator& self, py::args args, py::kwargs kwargs) {
    static const lt::Signature& sig =
        lt::keep_signature("percentile_", {"x"}, lt::Signature::CountStyle::Bounds);
    const py::object x = std::move(sig.bind_all(args, kwargs).values.front());
    return x.attr("quantile")(py::float_(self.n / 100.0));
}

// Puts a read-only attribute straight into the class dictionary; setattr on the class would hit
// the type's own __name__ / __qualname__ instead of defining them for instances.
void put_instance_attribute(py::handle cls, const char* name, py::cpp_function getter) {
    py::object prop = py::module_::import("builtins").attr("property")(getter);
    PyTypeObject* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    if (PyDict_SetItemString(type->tp_dict, name, prop.ptr()) != 0) lt::throw_pending();
    PyType_Modified(type);
}

py::handle aggregator_class(py::module_& m) {
    // The class is an implementation detail: it is not published on the module. The module's
    // top level defines functions only.
    auto cls = py::class_<PercentileAggregator>(m, "percentile_", py::module_local());
    cls.def("__call__", &call_aggregator);
    cls.def("__repr__", [](const PercentileAggregator& self) {
        return py::str("<percentile aggregator {}>").format(self.name);
    });
    put_instance_attribute(cls, "__name__",
                           py::cpp_function([](const PercentileAggregator& self) { return self.name; }));
    put_instance_attribute(cls, "__qualname__", py::cpp_function([](py::handle) {
                               return py::str("percentile.<locals>.percentile_");
                           }));
    cls.attr("__qualname__") = "percentile.<locals>.percentile_";
    py::handle kept = cls.inc_ref();  // held for the life of the process
    py::delattr(m, "percentile_");
    return kept;
}

}  // namespace

void add_percentile(py::module_& m) {
    aggregator_class(m);
    lt::def(
        m, "percentile", {"n"},
        [](double n) {
            // "%s" of the host float: 5 -> "5.0", 12.5 -> "12.5".
            py::str name = py::str("percentile_") + py::str(py::float_(n));
            return py::cast(PercentileAggregator{n, std::move(name)});
        },
        "percentile(n)\n--\n\n"
        "A new aggregator named \"percentile_<float n>\" that returns x.quantile(n / 100).",
        lt::Signature::CountStyle::Bounds);
}

}  // namespace lt_metrics
