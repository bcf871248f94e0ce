// Date-time reading shared by the utility module and the analysis modules.
#pragma once
#include <pybind11/pybind11.h>

#include <optional>
#include <span>
#include <string_view>

namespace lt {
namespace py = pybind11;

struct DateTimeFields {
    int year = 1900, month = 1, day = 1, hour = 0, minute = 0, second = 0, microsecond = 0;
};

// Native reading of the common zero-padded forms. Answers only when it is certain the host's
// table-ordered parse would give exactly this value; std::nullopt means "ask the host".
std::optional<DateTimeFields> parse_datetime_fast(std::string_view text);

// A naive host datetime from fields (the fields must be valid).
py::object make_datetime(const DateTimeFields& f);

// The whole tolerant parse: the native fast path, then the host's parser in table order, then the
// zone-word second chance, then the notice and the default. `text` must already be a str.
py::object try_parsing_datetime(py::handle text, py::handle default_value);

// The strptime formats tried first, in order, and the ones tried on a text without its trailing
// zone word.
std::span<const char* const> datetime_formats();
std::span<const char* const> datetime_fallback_formats();

}  // namespace lt
