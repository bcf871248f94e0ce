/*
 * Tests the civil date kernel: dates and day counts from 1970-01-01 in both directions, leap-year
 * and date validity rules, and floor division. An exhaustive walk from year -1 to 10000 checks
 * each day count against a successor date built by hand. Far-off years check round trips and the
 * fixed length of a 400-year era.
 */
#include <doctest/doctest.h>

#include <cstdint>
#include <initializer_list>

#include "lt/kernel/civil_date.hpp"

using lt::civil::civil_from_days;
using lt::civil::Date;
using lt::civil::days_from_civil;

namespace {
// The date after `d`, worked out by hand from the month lengths alone.
Date next_day(Date d) {
    if (d.day < lt::civil::days_in_month(d.year, d.month)) return {d.year, d.month, d.day + 1};
    if (d.month < 12) return {d.year, d.month + 1, 1};
    // Rolls 31 December over to 1 January of the next year, so the walk also crosses year 0.
    return {d.year + 1, 1, 1};
}
}  // namespace

TEST_CASE("known day counts, both ways") {
    struct Case {
        Date date;
        std::int64_t days;
    };
    // Values agree with the host's date.toordinal() minus that of 1970-01-01.
    const Case cases[] = {
        {{1970, 1, 1}, 0},        {{1969, 12, 31}, -1},     {{2000, 2, 29}, 11016},
        {{2000, 3, 1}, 11017},    {{1, 1, 1}, -719162},     {{9999, 12, 31}, 2932896},
        {{0, 12, 31}, -719163},   {{0, 2, 29}, -719469},    {{-1, 12, 31}, -719529},
    };
    // Worked example: 1970 to 2000 holds 7 leap years, so 2000-01-01 is 30*365+7 = 10957. Adding
    // 31 for January and 28 more reaches 2000-02-29 at 11016.
    for (const Case& c : cases) {
        CAPTURE(c.date.year);
        CAPTURE(c.date.month);
        CAPTURE(c.date.day);
        CHECK(days_from_civil(c.date.year, c.date.month, c.date.day) == c.days);
        CHECK(civil_from_days(c.days) == c.date);
    }
}

TEST_CASE("consecutive day counts are consecutive dates from year -1 to 10000") {
    // Every leap day and month end in the range is crossed; a fault in any era boundary or in
    // the March-based year shows up as a skipped or repeated date.
    const std::int64_t first = days_from_civil(-1, 1, 1);
    const std::int64_t last = days_from_civil(10000, 12, 31);
    // The first date is pinned before the loop, so each later date is then compared with next_day
    // of the one before rather than with the conversion's own output.
    Date expected = civil_from_days(first);
    REQUIRE(expected == Date{-1, 1, 1});
    for (std::int64_t d = first; d <= last; ++d) {
        const Date got = civil_from_days(d);
        // Testing with a plain if before REQUIRE keeps the cost low across millions of days, and
        // CAPTURE records d only when a check is about to fail.
        if (!(got == expected)) {
            CAPTURE(d);
            REQUIRE(got == expected);
        }
        if (days_from_civil(got.year, got.month, got.day) != d) {
            CAPTURE(d);
            REQUIRE(days_from_civil(got.year, got.month, got.day) == d);
        }
        expected = next_day(got);
    }
}

TEST_CASE("far past and far future round-trip") {
    for (std::int64_t year : {std::int64_t{-1000000000}, std::int64_t{-400}, std::int64_t{-401},
                              std::int64_t{400}, std::int64_t{1000000000},
                              std::int64_t{1000000000000}}) {
        CAPTURE(year);
        for (Date date : {Date{year, 1, 1}, Date{year, 2, 28}, Date{year, 3, 1}, Date{year, 12, 31}}) {
            CHECK(civil_from_days(days_from_civil(date.year, date.month, date.day)) == date);
        }
        // A 400-year era always holds 146097 days.
        CHECK(days_from_civil(year + 400, 3, 1) - days_from_civil(year, 3, 1) == 146097);
    }
}

TEST_CASE("leap years and valid dates") {
    CHECK(lt::civil::is_leap(2000));
    CHECK(lt::civil::is_leap(2024));
    // Years count through zero, so year 0 is divisible by 400 and is leap, and so is -4.
    CHECK(lt::civil::is_leap(0));
    CHECK(lt::civil::is_leap(-4));
    CHECK_FALSE(lt::civil::is_leap(1900));
    CHECK_FALSE(lt::civil::is_leap(2100));
    CHECK_FALSE(lt::civil::is_leap(-1));
    CHECK(lt::civil::is_valid(2000, 2, 29));
    CHECK_FALSE(lt::civil::is_valid(1900, 2, 29));
    CHECK_FALSE(lt::civil::is_valid(2023, 4, 31));
    CHECK_FALSE(lt::civil::is_valid(2023, 13, 1));
    CHECK_FALSE(lt::civil::is_valid(2023, 0, 1));
    CHECK_FALSE(lt::civil::is_valid(2023, 1, 0));
}

TEST_CASE("floor division rounds toward negative infinity") {
    struct Case {
        std::int64_t a, b, q;
    };
    // -1 over 86400 gives -1, not 0: a second before midnight belongs to the previous day.
    const Case cases[] = {{0, 86400, 0},   {86399, 86400, 0},   {86400, 86400, 1},
                          {-1, 86400, -1}, {-86400, 86400, -1}, {-86401, 86400, -2},
                          {7, -2, -4},     {-7, -2, 3}};
    for (const Case& c : cases) {
        CAPTURE(c.a);
        CAPTURE(c.b);
        CHECK(lt::civil::floor_div(c.a, c.b) == c.q);
    }
}
