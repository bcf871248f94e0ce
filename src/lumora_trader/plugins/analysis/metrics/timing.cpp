// Trade timing: half-hour session labels and holding periods in minutes.
#include <cstdint>
#include <optional>
#include <string_view>

#include "lt/datetime.hpp"
#include "metrics_internal.hpp"

namespace lt_metrics {

namespace {

py::object steal(PyObject* p) {
    if (!p) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(p);
}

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

py::object convert_time(py::args args, py::kwargs kwargs) {
    static const auto& sig = signature("convert_time", {"time_"});
    auto a = sig.bind(args, kwargs);
    py::str text = lt::arg_str(a[0], "time_");
    PyObject* t = text.ptr();
    const Py_ssize_t len = PyUnicode_GET_LENGTH(t);

    const Py_ssize_t first = PyUnicode_FindChar(t, ':', 0, len, 1);
    if (first == -2) throw py::error_already_set();
    if (first == -1) {
        PyErr_Format(PyExc_ValueError, "need more than %zd value%.1s to unpack", Py_ssize_t{1}, "");
        throw py::error_already_set();
    }
    Py_ssize_t second = PyUnicode_FindChar(t, ':', first + 1, len, 1);
    if (second == -2) throw py::error_already_set();
    if (second == -1) second = len;

    py::object hour = steal(PyUnicode_Substring(t, 0, first));
    py::object minute = steal(PyUnicode_Substring(t, first + 1, second));
    // The hour part is kept as given: not padded, not checked.
    static PyObject* const on_hour = PyUnicode_InternFromString(":00:00");
    static PyObject* const on_half = PyUnicode_InternFromString(":30:00");
    return steal(PyUnicode_Concat(hour.ptr(), first_half_hour(minute) ? on_hour : on_half));
}

// ---- holding_period -----------------------------------------------------------------------

constexpr const char* kTradeTimeFormat = "%Y-%m-%d %H:%M:%S";

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Seconds since the epoch of a canonical "YYYY-MM-DD HH:MM:SS" text (zero-padded, a real date and
// time), the form the trade tables hold. Anything else is left to the host's strptime, which
// accepts more (unpadded fields) and words its own errors.
std::optional<std::int64_t> canonical_seconds(py::handle value) {
    PyObject* t = value.ptr();
    if (!PyUnicode_CheckExact(t) || !PyUnicode_IS_ASCII(t) || PyUnicode_GET_LENGTH(t) != 19)
        return std::nullopt;
    std::string_view s(reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(t)), 19);
    static constexpr std::string_view shape = "dddd-dd-dd dd:dd:dd";
    for (size_t i = 0; i < shape.size(); ++i) {
        const bool digit = s[i] >= '0' && s[i] <= '9';
        if (shape[i] == 'd' ? !digit : s[i] != shape[i]) return std::nullopt;
    }
    auto num = [&](size_t pos, size_t n) {
        int v = 0;
        for (size_t i = 0; i < n; ++i) v = v * 10 + (s[pos + i] - '0');
        return v;
    };
    const int year = num(0, 4), month = num(5, 2), day = num(8, 2);
    const int hour = num(11, 2), minute = num(14, 2), second = num(17, 2);
    static constexpr int month_days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (year < 1 || month < 1 || month > 12 || day < 1) return std::nullopt;
    if (day > month_days[month - 1] + (month == 2 && leap(year) ? 1 : 0)) return std::nullopt;
    if (hour > 23 || minute > 59 || second > 59) return std::nullopt;
    return days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
           hour * 3600 + minute * 60 + second;
}

py::object host_datetime(py::handle text) {
    return py::module_::import("datetime").attr("datetime").attr("strptime")(text, kTradeTimeFormat);
}

py::object as_host_datetime(std::int64_t epoch_seconds) {
    std::int64_t days = epoch_seconds / 86400, secs = epoch_seconds % 86400;
    if (secs < 0) { secs += 86400; --days; }
    // civil_from_days (H. Hinnant)
    const std::int64_t z = days + 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    lt::DateTimeFields f;
    f.year = static_cast<int>(static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2));
    f.month = static_cast<int>(m);
    f.day = static_cast<int>(d);
    f.hour = static_cast<int>(secs / 3600);
    f.minute = static_cast<int>(secs % 3600 / 60);
    f.second = static_cast<int>(secs % 60);
    return lt::make_datetime(f);
}

py::object holding_period(py::args args, py::kwargs kwargs) {
    static const auto& sig = signature("holding_period", {"time_"});
    auto a = sig.bind(args, kwargs);
    py::handle row = a[0];

    // Opening time read (and parsed) before the closing time is looked up, as a failure in
    // either is reported for the first entry that fails.
    py::object open_text = row[py::str("open_datetime")];
    auto begin = canonical_seconds(open_text);
    py::object begin_dt = begin ? py::object() : host_datetime(open_text);
    py::object close_text = row[py::str("close_datetime")];
    auto end = canonical_seconds(close_text);
    py::object end_dt = end ? py::object() : host_datetime(close_text);

    if (begin && end) return py::float_(static_cast<double>(*end - *begin) / 60.0);
    if (begin) begin_dt = as_host_datetime(*begin);
    if (end) end_dt = as_host_datetime(*end);
    py::object seconds = (end_dt - begin_dt).attr("total_seconds")();
    return seconds / py::float_(60.0);
}

}  // namespace

void add_timing_functions(py::module_& m) {
    m.def("convert_time", &convert_time,
          "convert_time(time_)\n--\n\n"
          "Half-hour session label of a time of day \"H:MM[:SS]\": the hour text followed by\n"
          "\":00:00\" when the minutes are below 30, else \":30:00\".");
    m.def("holding_period", &holding_period,
          "holding_period(time_)\n--\n\n"
          "Minutes from a trade row's \"open_datetime\" to its \"close_datetime\" (both\n"
          "\"%Y-%m-%d %H:%M:%S\" texts), with the fraction; negative when it closes first.");
}

}  // namespace lt_metrics
