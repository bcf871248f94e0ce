// The host's builtin sum() of a literal list of numbers, to the last bit, without the host.
#pragma once
#include <cstdint>
#include <optional>

#include "statistics_literal_tree.hpp"

namespace lt_performance {

// Whole numbers up to 2**53 in magnitude are exactly floats.
constexpr std::int64_t kExactIntLimit = std::int64_t{1} << 53;

// sum() starting from the integer 0: an integer phase while the entries are integers, then a
// floating phase; hosts from 3.12 on compensate the floating additions (Neumaier) and add the
// compensation at the end. The list's entries must be numbers (Int, Bool, Float). Returns nullopt
// when the sum is a whole number that no float holds exactly (the host is asked then).
struct BuiltinSum {
    bool compensated = false;
    std::optional<double> operator()(const literal::NodeTree& tree, const literal::Node& list) const;
};

}  // namespace lt_performance
