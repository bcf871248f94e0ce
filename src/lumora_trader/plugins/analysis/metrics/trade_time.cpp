/*
 * Reads the fixed "YYYY-MM-DD HH:MM:SS" trade text without the host and turns fields it accepts
 * into seconds since the epoch; epoch_seconds takes only fields read_trade_time has checked.
 */
#include "trade_time.hpp"

#include "lt/kernel/civil_date.hpp"

namespace lt_metrics {

std::optional<TradeTime> read_trade_time(std::string_view s) {
    static constexpr std::string_view shape = "dddd-dd-dd dd:dd:dd";
    if (s.size() != shape.size()) return std::nullopt;
    for (size_t i = 0; i < shape.size(); ++i) {
        const bool digit = s[i] >= '0' && s[i] <= '9';
        // Each 'd' needs an ASCII digit and every other shape character must match exactly, so
        // "2024-1-02 09:30:00" already fails on length.
        if (shape[i] == 'd' ? !digit : s[i] != shape[i]) return std::nullopt;
    }
    auto num = [&](size_t pos, size_t n) {
        int v = 0;
        for (size_t i = 0; i < n; ++i) v = v * 10 + (s[pos + i] - '0');
        return v;
    };
    TradeTime t{num(0, 4), num(5, 2), num(8, 2), num(11, 2), num(14, 2), num(17, 2)};
    if (t.year < 1 || !lt::civil::is_valid(t.year, t.month, t.day)) return std::nullopt;
    if (t.hour > 23 || t.minute > 59 || t.second > 59) return std::nullopt;
    return t;
}

std::int64_t epoch_seconds(const TradeTime& t) {
    return lt::civil::days_from_civil(t.year, t.month, t.day) * 86400 + t.hour * 3600 +
           t.minute * 60 + t.second;
}

}  // namespace lt_metrics
