// Trade timing: half-hour session labels and holding periods in minutes.
#include <cstdint>
#include <optional>
#include <string_view>

#include "lt/bind.hpp"
#include "lt/datetime.hpp"
#include "lt/host.hpp"
#include "metrics_internal.hpp"
#include "trade_time.hpp"

namespace lt_metrics {

namespace {

using lt::steal;

// ---- convert_time -------------------------------------------------------------------------

// Whether the minute text reads as an integer below 30. Plain ASCII digits are read here; any
// other text (blanks, a sign, other digit scripts, underscores) goes to int() for its exact rules
// and its error.
bool first_half_hour(py::handle minute_text) {
    PyObject* t = minute_text.ptr();
    const Py_ssize_t len = PyUnicode_GET_LENGTH(t);
    if (PyUnicode_IS_ASCII(t) && len >= 1 && len <= 18) {
        const char* s = reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(t));
        std::int64_t value = 0;
        bool digits = true;
        for (Py_ssize_t i = 0; i < len && digits; ++i) {
            digits = s[i] >= '0' && s[i] <= '9';
            value = value * 10 + (s[i] - '0');
        }
        if (digits) return value < 30;
    }
    py::object value = steal(PyLong_FromUnicodeObject(t, 10));
    return value < py::int_(30);
}

// ":00:00" or ":30:00". Made on first use and kept for the process's life; a failure to make them
// is raised to that caller and the next call tries again.
const py::object& session_suffix(bool first_half) {
    return first_half ? lt::once([] { return py::str(":00:00"); })
                      : lt::once([] { return py::str(":30:00"); });
}

py::object convert_time(py::str time_) {
    PyObject* t = time_.ptr();
    const Py_ssize_t len = PyUnicode_GET_LENGTH(t);

    const Py_ssize_t first = PyUnicode_FindChar(t, ':', 0, len, 1);
    if (first == -2) lt::throw_pending();
    if (first == -1) lt::raise(PyExc_ValueError, "need more than 1 value to unpack");
    Py_ssize_t second = PyUnicode_FindChar(t, ':', first + 1, len, 1);
    if (second == -2) lt::throw_pending();
    if (second == -1) second = len;

    py::object hour = steal(PyUnicode_Substring(t, 0, first));
    py::object minute = steal(PyUnicode_Substring(t, first + 1, second));
    // The hour part is kept as given: not padded, not checked.
    return steal(PyUnicode_Concat(hour.ptr(), session_suffix(first_half_hour(minute)).ptr()));
}

// ---- holding_period -----------------------------------------------------------------------

constexpr const char* kTradeTimeFormat = "%Y-%m-%d %H:%M:%S";

// The canonical trade time of an exact ASCII text; anything else is left to the host's strptime,
// which accepts more (unpadded fields) and words its own errors.
std::optional<TradeTime> canonical_time(py::handle value) {
    PyObject* t = value.ptr();
    if (!PyUnicode_CheckExact(t) || !PyUnicode_IS_ASCII(t)) return std::nullopt;
    return read_trade_time(std::string_view(reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(t)),
                                            static_cast<size_t>(PyUnicode_GET_LENGTH(t))));
}

py::object host_datetime(py::handle text) {
    return py::module_::import("datetime").attr("datetime").attr("strptime")(text, kTradeTimeFormat);
}

py::object as_host_datetime(const TradeTime& t) {
    return lt::make_datetime({t.year, t.month, t.day, t.hour, t.minute, t.second, 0});
}

py::object holding_period(py::object time_) {
    const py::object& row = time_;

    // Opening time read (and parsed) before the closing time is looked up, as a failure in
    // either is reported for the first entry that fails.
    py::object open_text = row[py::str("open_datetime")];
    auto begin = canonical_time(open_text);
    py::object begin_dt = begin ? py::object() : host_datetime(open_text);
    py::object close_text = row[py::str("close_datetime")];
    auto end = canonical_time(close_text);
    py::object end_dt = end ? py::object() : host_datetime(close_text);

    if (begin && end)
        return py::float_(static_cast<double>(epoch_seconds(*end) - epoch_seconds(*begin)) / 60.0);
    if (begin) begin_dt = as_host_datetime(*begin);
    if (end) end_dt = as_host_datetime(*end);
    py::object seconds = (end_dt - begin_dt).attr("total_seconds")();
    return seconds / py::float_(60.0);
}

}  // namespace

void add_timing_functions(py::module_& m) {
    constexpr auto kBounds = lt::Signature::CountStyle::Bounds;
    lt::def(m, "convert_time", {"time_"}, &convert_time,
          "convert_time(time_)\n--\n\n"
          "Half-hour session label of a time of day \"H:MM[:SS]\": the hour text followed by\n"
          "\":00:00\" when the minutes are below 30, else \":30:00\".",
          kBounds);
    lt::def(m, "holding_period", {"time_"}, &holding_period,
          "holding_period(time_)\n--\n\n"
          "Minutes from a trade row's \"open_datetime\" to its \"close_datetime\" (both\n"
          "\"%Y-%m-%d %H:%M:%S\" texts), with the fraction; negative when it closes first.",
          kBounds);
}

}  // namespace lt_metrics
