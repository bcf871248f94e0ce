/*
 * Adds a literal list of numbers as the host's sum() does: exact 64-bit integer addition up to the
 * first Float entry, then double addition, Neumaier-compensated when `compensated` is set.
 */
#include "statistics_sum.hpp"

#include <cmath>

namespace lt_performance {

using literal::Kind;
using literal::Node;

std::optional<double> BuiltinSum::operator()(const literal::NodeTree& tree, const Node& list) const {
    std::int64_t i_result = 0;
    std::uint32_t k = 0;
    for (; k < list.count; ++k) {
        const Node& e = tree.entry(list, k);
        if (e.kind == Kind::Float) break;
        // Every non-Float entry, Bool included, is read through i; an int64 overflow gives
        // nullopt, never a wrapped total.
        if (__builtin_add_overflow(i_result, e.i, &i_result)) return std::nullopt;
    }
    if (k == list.count) {
        // For example, 2**53 + 1 is past the limit and no double holds it exactly, so the result
        // is nullopt.
        if (i_result > kExactIntLimit || i_result < -kExactIntLimit) return std::nullopt;
        return static_cast<double>(i_result);
    }
    double f = static_cast<double>(i_result) + tree.entry(list, k).d;
    double c = 0.0;
    for (++k; k < list.count; ++k) {
        const Node& e = tree.entry(list, k);
        if (e.kind == Kind::Float) {
            const double x = e.d;
            if (compensated) {
                const double t = f + x;
                // The rounding error of f + x is recovered from whichever operand is larger in
                // magnitude, and collected in c.
                if (std::fabs(f) >= std::fabs(x))
                    c += (f - t) + x;
                else
                    c += (x - t) + f;
                f = t;
            } else {
                f += x;
            }
        } else {
            f += static_cast<double>(e.i);
        }
    }
    // c is left out when it is not finite, as after an infinite partial sum.
    if (c != 0.0 && std::isfinite(c)) f += c;
    return f;
}

}  // namespace lt_performance
