// Keeps the bot token out of what the bot lets escape: errors raised or passed through, and log
// records. The library builds its request address from the token, and that address shows up in
// network errors (and their causes) and in its HTTP client's connection warnings and debug lines.
#pragma once
#include <pybind11/pybind11.h>

namespace lt_bot {
namespace py = pybind11;

// What a token is replaced by.
inline constexpr const char* kMaskedToken = "<TELEGRAM_TOKEN>";

// Remembers a token that a bot client accepted, so later errors and log records are masked.
void register_token(const py::str& token);

// Masks every known token (and `extra`, when given) in the error in place: its arguments, its
// text attributes and the errors it chains to. The error keeps its type and identity.
void mask_error(py::error_already_set& e, py::handle extra = py::handle());
void mask_exception(py::handle exc, py::handle extra = py::handle());

// Masks every log record of the process as it is made (installed once; later calls do nothing).
void install_log_masks();

}  // namespace lt_bot
