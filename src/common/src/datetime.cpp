#include "lt/datetime.hpp"

#include <array>
#include <cstddef>

#include "lt/datetime_api.hpp"
#include "lt/host.hpp"
#include "lt/kernel/civil_date.hpp"

namespace lt {

namespace {

// The formats tried first, in the order the host tries them. The native reader below must agree
// with the first of these that the host's strptime would accept.
constexpr std::array<const char*, 19> kFormats = {
    "%Y-%m-%d %H:%M:%S.%f",
    "%Y-%m-%d %H:%M:%S",
    "%Y%m%d  %H:%M:%S",
    "%Y%m%d %H:%M:%S",
    "%m/%d/%Y  %H:%M:%S",
    "%m/%d/%Y  %H:%M",
    "%Y%m%d  %H:%M:%S Asia/Hong_Kong",
    "%Y%m%d %H:%M:%S Asia/Hong_Kong",
    "%Y%m%d  %H:%M:%S Asia/Shanghai",
    "%Y%m%d %H:%M:%S Asia/Shanghai",
    "%Y%m%d  %H:%M:%S US/Eastern",
    "%Y%m%d %H:%M:%S US/Eastern",
    "%Y%m%d  %H:%M:%S US/Central",
    "%Y%m%d %H:%M:%S US/Central",
    "%Y%m%d",
    "%Y%m%d Asia/Hong_Kong",
    "%Y%m%d Asia/Shanghai",
    "%Y%m%d US/Eastern",
    "%Y%m%d US/Central",
};

// Tried on the text without its trailing zone word.
constexpr std::array<const char*, 3> kFallbackFormats = {
    "%Y%m%d %H:%M:%S",
    "%Y%m%d  %H:%M:%S",
    "%Y-%m-%d %H:%M:%S",
};

constexpr std::array<std::string_view, 4> kZoneWords = {
    "Asia/Hong_Kong", "Asia/Shanghai", "US/Eastern", "US/Central"};

// A cursor over ASCII text. Every reader consumes only on success.
struct Cursor {
    std::string_view s;
    size_t i = 0;

    bool at_end() const { return i == s.size(); }
    bool digits(int n, int& out) {
        if (s.size() - i < static_cast<size_t>(n)) return false;
        int v = 0;
        for (int k = 0; k < n; ++k) {
            char c = s[i + k];
            if (c < '0' || c > '9') return false;
            v = v * 10 + (c - '0');
        }
        out = v;
        i += n;
        return true;
    }
    bool lit(char c) {
        if (i < s.size() && s[i] == c) {
            ++i;
            return true;
        }
        return false;
    }
    // One or more blanks or tabs: a subset of what a blank in a host format matches (\s+).
    bool blanks() {
        size_t j = i;
        while (j < s.size() && (s[j] == ' ' || s[j] == '\t')) ++j;
        if (j == i) return false;
        i = j;
        return true;
    }
    // One of the table's zone words, letter case ignored (the host matches literals that way;
    // ASCII folding is a subset of its Unicode folding), ending the text.
    bool zone_word_to_end() {
        std::string_view rest = s.substr(i);
        for (std::string_view z : kZoneWords) {
            if (rest.size() != z.size()) continue;
            bool same = true;
            for (size_t k = 0; k < z.size() && same; ++k) {
                char a = rest[k], b = z[k];
                if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
                if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
                same = a == b;
            }
            if (same) {
                i = s.size();
                return true;
            }
        }
        return false;
    }
};

// Zero-padded fields the host's patterns read as two digits each, with values the host's date-time
// accepts. A second of 60 or 61 is matched by the host's pattern but then refused by its
// constructor, which sends the host on to later formats: not certain, so not answered here.
bool valid(const DateTimeFields& f) {
    return f.year >= 1 && civil::is_valid(f.year, f.month, f.day) && f.hour <= 23 &&
           f.minute <= 59 && f.second <= 59;
}

bool read_time(Cursor& c, DateTimeFields& f) {
    return c.digits(2, f.hour) && c.lit(':') && c.digits(2, f.minute) && c.lit(':') &&
           c.digits(2, f.second);
}

}  // namespace

py::object make_datetime(const DateTimeFields& f) {
    ensure_datetime_api();
    PyObject* dt = PyDateTime_FromDateAndTime(f.year, f.month, f.day, f.hour, f.minute, f.second,
                                              f.microsecond);
    if (!dt) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(dt);
}

// The forms answered here, with the first table format the host would find reading each:
//   YYYY-MM-DD<ws>HH:MM:SS.f{1,6}     format 1 (the fraction is right-padded to microseconds)
//   YYYY-MM-DD<ws>HH:MM:SS            format 2 (format 1 needs the fraction)
//   YYYYMMDD<ws>HH:MM:SS              format 3 (its blank matches any run of blanks)
//   YYYYMMDD<ws>HH:MM:SS<ws>ZONE      formats 7..14 (3 and 4 leave the zone unread)
//   YYYYMMDD                          format 15 (every earlier format needs a time)
//   YYYYMMDD<ws>ZONE                  formats 16..19
// With every field two digits wide and in range, the host's patterns take each field whole at
// their first try (two-digit alternatives come first), so the value is the one read here. Any
// other text, a field out of range or an impossible date is left to the host.
std::optional<DateTimeFields> parse_datetime_fast(std::string_view text) {
    DateTimeFields f;
    f.year = 0;
    Cursor c{text};
    if (!c.digits(4, f.year)) return std::nullopt;
    if (c.lit('-')) {
        if (!(c.digits(2, f.month) && c.lit('-') && c.digits(2, f.day) && c.blanks() &&
              read_time(c, f)))
            return std::nullopt;
        if (c.lit('.')) {
            int n = 0, frac = 0;
            while (!c.at_end() && n < 7) {
                int d = 0;
                if (!c.digits(1, d)) return std::nullopt;
                frac = frac * 10 + d;
                ++n;
            }
            if (n == 0 || n > 6) return std::nullopt;
            for (int k = n; k < 6; ++k) frac *= 10;
            f.microsecond = frac;
        }
        if (!c.at_end()) return std::nullopt;
    } else {
        if (!(c.digits(2, f.month) && c.digits(2, f.day))) return std::nullopt;
        if (!c.at_end()) {
            if (!c.blanks()) return std::nullopt;
            Cursor time = c;
            if (read_time(time, f)) {
                c = time;
                if (!c.at_end() && !(c.blanks() && c.zone_word_to_end())) return std::nullopt;
            } else if (!c.zone_word_to_end()) {
                return std::nullopt;
            }
        }
    }
    if (!valid(f)) return std::nullopt;
    return f;
}

namespace {

// datetime.strptime(text, fmt); a value error means "not this format" (nullptr), any other error
// reaches the caller.
PyObject* host_strptime(PyObject* strptime, PyObject* text, const char* fmt) {
    py::str format(fmt);
    PyObject* r = PyObject_CallFunctionObjArgs(strptime, text, format.ptr(), nullptr);
    if (r) return r;
    if (PyErr_ExceptionMatches(PyExc_ValueError)) {
        PyErr_Clear();
        return nullptr;
    }
    throw py::error_already_set();
}

bool is_zone_word(const py::str& word) {
    Py_ssize_t slash = PyUnicode_FindChar(word.ptr(), '/', 0, PY_SSIZE_T_MAX, 1);
    if (slash == -2) throw py::error_already_set();
    if (slash >= 0) return true;
    return PyUnicode_CompareWithASCIIString(word.ptr(), "UTC") == 0 ||
           PyUnicode_CompareWithASCIIString(word.ptr(), "GMT") == 0;
}

}  // namespace

py::object try_parsing_datetime(py::handle text_in, py::handle default_in) {
    ensure_datetime_api();
    // Held for the whole parse: the host's parser, the notice and the default's text all run host
    // code, and the caller may have borrowed both from a container that code can change.
    auto text = py::reinterpret_borrow<py::object>(text_in);
    auto default_value = py::reinterpret_borrow<py::object>(default_in);
    PyObject* t = text.ptr();
#if PY_VERSION_HEX < 0x030C0000
    if (PyUnicode_READY(t) < 0) throw py::error_already_set();
#endif
    if (PyUnicode_IS_ASCII(t)) {
        std::string_view view(static_cast<const char*>(PyUnicode_DATA(t)),
                              static_cast<size_t>(PyUnicode_GET_LENGTH(t)));
        if (auto fields = parse_datetime_fast(view)) return make_datetime(*fields);
    }

    py::object datetime_type = py::reinterpret_borrow<py::object>(
        reinterpret_cast<PyObject*>(PyDateTimeAPI->DateTimeType));
    py::object strptime = datetime_type.attr("strptime");
    for (const char* fmt : kFormats) {
        if (PyObject* r = host_strptime(strptime.ptr(), t, fmt))
            return py::reinterpret_steal<py::object>(r);
    }

    // A trailing zone word the table does not know gets a second chance without it.
    py::object parts = text.attr("strip")().attr("rsplit")(" ", 1);
    if (py::len(parts) == 2) {
        py::str word = parts[py::int_(1)];
        if (is_zone_word(word)) {
            py::object head = parts[py::int_(0)];
            for (const char* fmt : kFallbackFormats) {
                if (PyObject* r = host_strptime(strptime.ptr(), head.ptr(), fmt))
                    return py::reinterpret_steal<py::object>(r);
            }
        }
    }

    py::object notice = py::reinterpret_borrow<py::str>(text) +
                        py::str(" is not a valid date format! Return default datetime instead.");
    print_objects(notice);
    if (default_value.is_none()) return datetime_type.attr("now")();
    if (PyDateTime_Check(default_value.ptr())) return py::reinterpret_borrow<py::object>(default_value);
    py::str message = py::str("default = ") + py::str(default_value) + py::str(" is of type ") +
                      py::str(py::type::handle_of(default_value)) +
                      py::str(", only datetime is valid.");
    PyErr_SetObject(PyExc_ValueError, message.ptr());
    throw py::error_already_set();
}

std::span<const char* const> datetime_formats() { return kFormats; }

std::span<const char* const> datetime_fallback_formats() { return kFallbackFormats; }

}  // namespace lt
