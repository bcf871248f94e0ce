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

// decode_literal of the text with these UTF-8 bytes.
py::object decode_literal_text(std::string_view text);

// The text form of any value (str(value)) as UTF-8 bytes, lone surrogates included, so that
// lt::str_from_utf8 gives the same text back.
std::string text_of(py::handle value);

// string_to_numbers: the text form of x with every bare `nan` token outside quoted texts read
// as None, decoded.
py::object string_to_numbers_value(py::handle x);

}  // namespace lt_performance
