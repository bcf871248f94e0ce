// Reading trade times without the host: the canonical form is answered here, every other text is
// left to the host's parser, and the seconds agree with the host's date arithmetic.
#include <doctest/doctest.h>

#include <cstdint>
#include <optional>
#include <string_view>

#include "trade_time.hpp"

using lt_metrics::epoch_seconds;
using lt_metrics::read_trade_time;

TEST_CASE("canonical texts give their fields and seconds since the epoch") {
    struct Case {
        std::string_view text;
        std::int64_t seconds;
    };
    // Expected values as the host's datetime arithmetic gives them.
    const Case cases[] = {
        {"1970-01-01 00:00:00", 0},
        {"1969-12-31 23:59:59", -1},
        {"2000-02-29 12:00:00", 951825600},       // leap day of a year divisible by 400
        {"2024-02-29 23:59:59", 1709251199},
        {"2023-01-03 09:15:00", 1672737300},
        {"0001-01-01 00:00:00", -62135596800},    // first day the host accepts
        {"9999-12-31 23:59:59", 253402300799},    // last second the host accepts
        {"1600-03-01 00:00:00", -11670912000},    // across a 400-year era boundary
    };
    for (const Case& c : cases) {
        CAPTURE(c.text);
        auto t = read_trade_time(c.text);
        REQUIRE(t.has_value());
        CHECK(epoch_seconds(*t) == c.seconds);
    }
    auto t = read_trade_time("2023-11-05 07:08:09");
    REQUIRE(t.has_value());
    CHECK(t->year == 2023);
    CHECK(t->month == 11);
    CHECK(t->day == 5);
    CHECK(t->hour == 7);
    CHECK(t->minute == 8);
    CHECK(t->second == 9);
}

TEST_CASE("anything but a real, zero-padded date and time is left to the host") {
    const std::string_view refused[] = {
        "",
        "2023-01-03 09:15",          // no seconds
        "2023-01-03 09:15:00 ",      // trailing blank
        " 2023-01-03 09:15:00",
        "2023-1-03 09:15:00",        // unpadded month: the host reads it, not this
        "2023-01-03T09:15:00",
        "2023/01/03 09:15:00",
        "2023-01-03 09:15:0a",
        "0000-01-01 00:00:00",       // year 0 does not exist
        "2023-00-10 00:00:00",
        "2023-13-10 00:00:00",
        "2023-01-00 00:00:00",
        "2023-04-31 00:00:00",
        "2023-02-29 00:00:00",       // not a leap year
        "1900-02-29 00:00:00",       // century, not a leap year
        "2023-01-03 24:00:00",
        "2023-01-03 23:60:00",
        "2023-01-03 23:59:60",       // leap second: the host refuses it
        "2023-01-03 09:15:00.5",
    };
    for (std::string_view text : refused) {
        CAPTURE(text);
        CHECK_FALSE(read_trade_time(text).has_value());
    }
}
