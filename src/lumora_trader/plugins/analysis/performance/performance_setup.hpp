// The module's load and PerformanceCTA's construction. The statistics (statistics.hpp) and the
// charts add their own parts; everything they need from the load is a module attribute under the
// name it is bound to (pd, np, literal_eval, try_parsing_datetime, the metrics functions, ...).
#pragma once
#include <pybind11/pybind11.h>

#include "lt/host.hpp"

namespace lt_performance {
namespace py = pybind11;

// The module itself: its names are read at call time, so a caller that rebinds one (a stand-in
// in a test, say) is seen by the next call, as for a module written in the host.
inline constexpr const char* kModule = "lumora_trader.plugins.analysis.performance";

// Binds the module's dependencies in load order, the optional desktop-automation package
// included (`pyautogui`, none when it cannot be imported).
void bind_dependencies(py::module_& m);

// The class attribute `metrics` and the constructor of PerformanceCTA, which stores
// `instruments` and `result_path` on the instance.
void add_construction(py::module_& m, lt::ClassBuilder& cls);

}  // namespace lt_performance
