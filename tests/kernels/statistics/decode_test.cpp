// Cell decoding into plain buffers, the builtin sum, the calendar and the daily table: the edges
// the host API reaches only with unusual files.
#include <doctest/doctest.h>

#include <cmath>
#include <cstdlib>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "statistics_calendar.hpp"
#include "statistics_daily.hpp"
#include "statistics_decode.hpp"
#include "statistics_literal_tree.hpp"
#include "statistics_sum.hpp"

using namespace lt_performance;

namespace {

// A null pointer gives a default CellText and any other text gives CellText{false, text}; the
// tests below expect every null row to come back as Host.
std::vector<CellText> cells(const std::vector<const char*>& texts) {
    std::vector<CellText> out;
    for (const char* t : texts) out.push_back(t ? CellText{false, t} : CellText{});
    return out;
}

// For example "D3" gives 3 * kMicrosPerDay, while a text without a leading D or with nothing after
// it is refused.
bool read_plain(std::string_view text, std::int64_t& micros) {
    // Stands in for the date reader: only "D<n>" texts, as n days.
    if (text.size() < 2 || text[0] != 'D') return false;
    micros = std::stoll(std::string(text.substr(1))) * kMicrosPerDay;
    return true;
}

// The text must parse, so an empty optional here always comes from BuiltinSum declining the sum,
// never from the parser.
std::optional<double> sum_of(const char* text, bool compensated) {
    literal::NodeTree tree;
    REQUIRE(tree.parse(text));
    return BuiltinSum{compensated}(tree, tree.root());
}

}  // namespace

TEST_CASE("row times: the greatest text, read natively or left to the host") {
    const auto texts = cells({"['D1', 'D3', 'D2']", "['D9', 'x']", "['D1', 5]", "[]", nullptr,
                              "['D1' 'D2']", "('D1',)"});
    std::vector<std::int64_t> micros(texts.size(), -1);
    std::vector<RowState> state(texts.size());
    decode_row_times(CellColumn(texts), 0, texts.size(), read_plain, micros.data(), state.data());
    // Row 0 takes the largest of D1, D3 and D2. Row 1's greatest text 'x' cannot be read by
    // read_plain, so only the text goes to the host. Mixed kinds, an empty list, a missing cell,
    // adjacent strings and a tuple all go to the host whole.
    CHECK(state == std::vector<RowState>{RowState::Native, RowState::HostText, RowState::Host,
                                         RowState::Host, RowState::Host, RowState::Host,
                                         RowState::Host});
    CHECK(micros[0] == 3 * kMicrosPerDay);
    literal::NodeTree tree;
    std::string_view best;
    REQUIRE(greatest_text(tree, "['D9', 'x']", best));
    CHECK(best == "x");  // text order, not time order
}

TEST_CASE("row values: the host's sum, or the host when not certain") {
    // True counts as 1, so the sum is 1 + 2 + 1 = 4.
    CHECK(sum_of("[1, 2, True]", false) == 4.0);
    CHECK(sum_of("[0.1, 0.2, 0.3]", false) == 0.1 + 0.2 + 0.3);
    CHECK(*sum_of("[0.1, 0.2, 0.3]", true) == 0.6);                 // compensated from 3.12 on
    // Integers are certain only while every integer sum stays within 2**53; the lines below refuse
    // a single larger value, a total that reaches 2**53 + 1, its negative, and a total past 64
    // bits.
    CHECK(sum_of("[9007199254740992]", false) == 9007199254740992.0);  // 2**53 is exact
    CHECK_FALSE(sum_of("[9007199254740993]", false));                 // 2**53 + 1 is not
    CHECK_FALSE(sum_of("[9007199254740992, 1]", false));
    CHECK_FALSE(sum_of("[-9007199254740993]", false));
    CHECK_FALSE(sum_of("[9223372036854775807, 1]", false));           // beyond 64 bits
    // Once a float is present the integer becomes a double before the addition, so 2**53 + 1 first
    // rounds to 2**53 and the result is certain again.
    CHECK(sum_of("[9007199254740993, 0.5]", false) == 9007199254740992.0 + 0.5);

    const auto texts = cells({"[1, 2.5]", "[1, 'a']", "[[1]]", "{1: 2}", "[]", nullptr});
    std::vector<double> values(texts.size(), -1.0);
    std::vector<RowState> state(texts.size());
    decode_row_values(CellColumn(texts), 0, texts.size(), BuiltinSum{}, values.data(), state.data());
    // Only a flat list of numbers is summed natively: a string, a nested list, a dict or a missing
    // cell goes to the host, while an empty list sums to 0.
    CHECK(state == std::vector<RowState>{RowState::Native, RowState::Host, RowState::Host,
                                         RowState::Host, RowState::Native, RowState::Host});
    CHECK(values[0] == 3.5);
    CHECK(values[4] == 0.0);
}

TEST_CASE("close rows: positions read, short or odd cells left to the host") {
    const std::vector<SecurityPosition> at = {{0, 1}, {1, 0}};
    const auto texts = cells({"[[1, 2.5], [None]]", "[[1], [2]]", "[[1, 'x'], [3]]",
                              "[[1, True], [-4e0]]", "[[1, 2], [3]", nullptr});
    // The output is row-major with one slot per position, so row r, position k lands at close[r *
    // at.size() + k].
    std::vector<double> close(texts.size() * at.size(), -1.0);
    std::vector<RowState> state(texts.size());
    decode_close_rows(CellColumn(texts), 0, texts.size(), at, close.data(), state.data());
    // Row 1 lacks index 1 in its first list, row 2 has a string, and row 4 is unbalanced, so none
    // of them are read natively.
    CHECK(state == std::vector<RowState>{RowState::Native, RowState::Host, RowState::Host,
                                         RowState::Native, RowState::Host, RowState::Host});
    CHECK(close[0] == 2.5);
    CHECK(std::isnan(close[1]));
    // Row 3 starts at index 6: True reads as 1.0 and -4e0 reads as -4.0.
    CHECK(close[6] == 1.0);
    CHECK(close[7] == -4.0);
}

TEST_CASE("action rows and their record pieces") {
    const auto texts = cells({"['', '']", "['{a}|', '']", nullptr, "|"});
    std::vector<ActionRow> state(texts.size());
    select_action_rows(CellColumn(texts), 0, texts.size(), state.data());
    // Two empty texts mean the row is skipped, while the bare "|" is selected even though it is
    // not a list literal.
    CHECK(state == std::vector<ActionRow>{ActionRow::Skip, ActionRow::Selected, ActionRow::Host,
                                          ActionRow::Selected});
    std::vector<std::string_view> pieces;
    action_pieces("{a}|x|{b}|", pieces);
    // Only the braced pieces are kept: 'x' and the empty text after the last bar are dropped. Each
    // call replaces what pieces held before.
    CHECK(pieces == std::vector<std::string_view>{"{a}", "{b}"});
    action_pieces("{a}", pieces);  // kept without a following bar
    CHECK(pieces == std::vector<std::string_view>{"{a}"});
    action_pieces("", pieces);
    CHECK(pieces.empty());
}

TEST_CASE("calendar: stamps before 1970 and the days pandas can label") {
    // One microsecond before the epoch floors to the last second of 1969 instead of moving toward
    // zero to midnight.
    CHECK(format_stamp(-1) == "1969-12-31 23:59:59");
    // The 999999 microseconds are dropped, not rounded up into March 1.
    CHECK(format_stamp(micros_of(CivilTime{2024, 2, 29, 23, 59, 59, 999999})) ==
          "2024-02-29 23:59:59");
    CHECK(civil_of(micros_of(CivilTime{1, 1, 1, 0, 0, 0, 0})).year == 1);
    // These bounds come from nanoseconds since 1970 kept in 64 bits, about 292 years on either
    // side.
    const std::int64_t first = lt::civil::days_from_civil(1677, 9, 22);
    const std::int64_t last = lt::civil::days_from_civil(2262, 4, 10);
    CHECK(day_in_nanosecond_range(first));
    CHECK_FALSE(day_in_nanosecond_range(first - 1));  // its midnight precedes the range
    CHECK(day_in_nanosecond_range(last));
    CHECK_FALSE(day_in_nanosecond_range(last + 1));   // the next midnight follows it
    // The first day is before 1970, so its nanosecond count is negative.
    CHECK(day_nanos(first) < 0);
}

TEST_CASE("daily table: last values in time order, incomplete days left out") {
    const std::int64_t d = kMicrosPerDay, h = kMicrosPerDay / 24;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Day 0: rows at 15:00 then 10:00 (file order); day 1: a security without a close;
    // day 3: the last row's close missing, the one before it counts.
    const std::vector<std::int64_t> times = {15 * h, 10 * h, d + h, 3 * d + h, 3 * d + 2 * h};
    const std::vector<double> value = {110, 100, 999, 99, 121};
    const std::vector<double> close = {10, 9, nan, 11, nan};
    const DailyTable t = resample_daily(times, value, close, 1);
    // Day 1 has no close and is dropped. Day 3 takes its value 121 from its last row, but its
    // close 11 from the row before, because the last close is NaN.
    CHECK(t.days == std::vector<std::int64_t>{0, 3});
    CHECK(t.value == std::vector<double>{110, 121});
    CHECK(t.close == std::vector<double>{10, 11});
    // Days 0, 1 and 3 are counted even though day 1 is not in the table.
    CHECK(count_days(times) == 3);
    const DailyReturns r = daily_returns({100, 110, 99}, {0, 1, 2});
    // The second return divides the change 99 - 110 by the first value 100, not by the previous
    // value 110.
    CHECK(r.values == std::vector<double>{0.1, (99.0 - 110.0) / 100.0});
    CHECK(daily_returns({0, 0}, {0, 1}).values.empty());  // 0 / 0 is left out
    // Each kept close is multiplied by 2.0, so 10 gives 20 and 11 gives 22.
    CHECK(benchmark_values(t, {2.0}) == std::vector<double>{20, 22});
}

TEST_CASE("literal tree: decimals read to the nearest double, as the host reads them") {
    literal::NodeTree tree;
    for (const char* text : {"0.1", "0.3", "2.675", "123456789012.345", "9.999999999999999",
                             "0.000000000000001", "100000000000000.0", "1.", ".5", "0.0",
                             "1234567890123456.5", "0.30000000000000004", "1e-5", "4.35e2"}) {
        CAPTURE(text);
        REQUIRE(tree.parse(text));
        // The check is exact equality with strtod, so each text must come out as the very same
        // double, including the awkward cases 2.675 and 0.30000000000000004.
        CHECK(tree.root().d == std::strtod(text, nullptr));
    }
}

TEST_CASE("literal tree: forms left to the host") {
    literal::NodeTree tree;
    for (const std::string text : {"[1, 2", "007", "[1]\n", "'a\\x'", "('a',)", "{1}",
                                   "[1e400]", "'\'\'a\'\''", "'a' 'b'", "1_000", "0x10"})
        CHECK_FALSE(tree.parse(text));
    CHECK_FALSE(tree.parse(std::string("['a\0b']", 7)));  // the host refuses a NUL
    std::string deep(64, '[');
    deep += std::string(64, ']');
    // 64 nested lists parse and 65 do not, which pins the nesting limit at exactly 64.
    CHECK(tree.parse(deep));
    CHECK_FALSE(tree.parse("[" + deep + "]"));
    REQUIRE(tree.parse(" [ -1 , 'x' , None , {'k': 2.5} ] "));
    // Blanks around tokens are accepted. value(..., 0) on the dict reads the value of its first
    // entry.
    CHECK(tree.entry(tree.root(), 0).i == -1);
    CHECK(tree.value(tree.entry(tree.root(), 3), 0).d == 2.5);
}
