// Trade times as the trade tables hold them, "YYYY-MM-DD HH:MM:SS", read without the host. Plain
// C++: the timing functions convert to and from host objects around these.
#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

namespace lt_metrics {

struct TradeTime {
    int year = 1970, month = 1, day = 1, hour = 0, minute = 0, second = 0;
};

// The fields of a text of exactly that form: every field zero-padded to its width, a real date
// from year 1 on and a time of day below 24:00:00. nullopt for any other text, which the host's
// parser then reads (it accepts unpadded fields) or refuses in its own words.
std::optional<TradeTime> read_trade_time(std::string_view text);

// Seconds since 1970-01-01 00:00:00 (proleptic Gregorian calendar, no time zone).
std::int64_t epoch_seconds(const TradeTime& t);

}  // namespace lt_metrics
