// Module entry points for the deliverables.
#pragma once
#include <pybind11/pybind11.h>

#include "lt/errors.hpp"

namespace lt {

// Refuses a second initialisation of a module in one process: module state (locks, classes,
// the bot) is meant to exist once, and a re-executed module would silently fork it.
void refuse_second_init(bool& initialised, const char* dotted_name);

}  // namespace lt

// LT_MODULE(leaf, dotted_name, m) { ... } defines the PyInit_<leaf> entry point with multi-phase
// initialisation, so the module object is registered in sys.modules before its body runs (the
// record machinery looks it up there while classes are being made). Errors raised by the body
// reach the importer unchanged; other C++ failures become ImportError.
#define LT_MODULE(leaf, dotted_name, variable)                                                    \
    PYBIND11_MODULE_PYINIT(leaf, (pybind11::detail::get_num_interpreters_seen() += 1))            \
    static void PYBIND11_CONCAT(lt_module_body_, leaf)(::pybind11::module_ &);                    \
    int PYBIND11_CONCAT(pybind11_exec_, leaf)(PyObject * pm) {                                    \
        static bool initialised = false;                                                          \
        try {                                                                                     \
            ::lt::refuse_second_init(initialised, dotted_name);                                   \
            auto m = ::pybind11::reinterpret_borrow<::pybind11::module_>(pm);                     \
            PYBIND11_CONCAT(lt_module_body_, leaf)(m);                                            \
            initialised = true;                                                                   \
            return 0;                                                                             \
        } catch (...) {                                                                           \
            ::lt::set_host_error_from_current_exception(PyExc_ImportError);                       \
        }                                                                                         \
        return -1;                                                                                \
    }                                                                                             \
    static void PYBIND11_CONCAT(lt_module_body_, leaf)(::pybind11::module_ & variable)
