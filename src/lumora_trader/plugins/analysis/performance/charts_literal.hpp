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

// The UTF-8 bytes of a text, held by the text itself. False when it cannot be encoded (lone
// surrogates); callers then leave the work to the host or take text_of.
bool utf8_view(py::handle text, std::string_view& out);

// The host text made from UTF-8 bytes; lone surrogates written by text_of come back unchanged.
py::str make_str(std::string_view bytes);

// The text form of any value (str(value)) as UTF-8 bytes. A lone surrogate, which the host keeps
// in its texts, is carried as its three-byte form so that make_str gives it back.
std::string text_of(py::handle value);

// string_to_numbers: the text form of x with every bare `nan` token outside quoted texts read
// as None, decoded.
py::object string_to_numbers_value(py::handle x);

}  // namespace lt_performance
