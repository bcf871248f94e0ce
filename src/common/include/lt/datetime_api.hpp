// The host's date-time C API for the including source file.
//
// <datetime.h> gives every source file its own API pointer (a static variable), so the import
// must happen in each file that uses the API: this function is deliberately internal to each
// includer, never shared between files.
#pragma once
#include <Python.h>
#include <datetime.h>

#include "lt/errors.hpp"

namespace lt {
namespace {

// Fills this file's API pointer on first need. The import only stores a pointer, so two threads
// doing it at once is harmless.
[[maybe_unused]] void ensure_datetime_api() {
    if (!PyDateTimeAPI) {
        PyDateTime_IMPORT;
        if (!PyDateTimeAPI) throw_pending();
    }
}

}  // namespace
}  // namespace lt
