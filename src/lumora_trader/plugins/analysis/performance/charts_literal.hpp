// Literal cells of a result file, decoded natively.
//
// Every cell the charts read holds the text of a host literal (lists of texts, numbers and none,
// dictionaries of action records). The host's safe literal parser builds a syntax tree per cell,
// which dominates the time of a chart over a long run; the statistics' native literal reader
// covers the forms a run writes and anything else (escapes, tuples, sets, prefixes, errors) goes
// to the host's parser, so the value or the error is always the one the host gives.
#pragma once
#include <pybind11/pybind11.h>

#include <string>
#include <string_view>

namespace lt_performance {
namespace py = pybind11;

// ast.literal_eval(cell) for any value: texts natively where certain, the rest through the host.
py::object decode_literal(py::handle cell);

// The UTF-8 bytes of a text, held by the text itself. False when it cannot be encoded (lone
// surrogates); callers then leave the work to the host.
bool utf8_view(py::handle text, std::string_view& out);

// The host text made from UTF-8 bytes.
py::str make_str(std::string_view bytes);

// string_to_numbers: the text form of x with every "nan" replaced by "None", decoded.
py::object string_to_numbers_value(py::handle x);

}  // namespace lt_performance
