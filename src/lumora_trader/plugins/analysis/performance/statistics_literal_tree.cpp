#include "statistics_literal_tree.hpp"

#include <charconv>
#include <cmath>
#include <limits>


namespace lt_performance::literal {

namespace {

bool is_ident_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           static_cast<unsigned char>(c) >= 0x80;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

constexpr int kMaxDepth = 64;

}  // namespace

void NodeTree::skip_blanks() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t')) ++p_;
}

bool NodeTree::parse(std::string_view text) {
    // The host refuses source text with a NUL character; its parser gives that error.
    if (text.find('\0') != std::string_view::npos) return false;
    nodes_.clear();
    kids_.clear();
    stack_.clear();
    depth_ = 0;
    p_ = text.data();
    end_ = text.data() + text.size();
    skip_blanks();
    if (!value(root_)) return false;
    skip_blanks();
    // Trailing line breaks are fine for the host too, but rare enough to leave to it.
    return p_ == end_;
}

namespace {

// One unsigned decimal literal at p (Python's forms only: no underscores, no other bases, no
// imaginary part). False when anything is unusual; the host is then asked.
// Digits, a point and digits, without exponent, at most 15 digits in all: the digits as a whole
// number and the power of ten are both exact doubles, so their quotient is the correctly rounded
// value, as the host's own reading gives it.
bool decimal_fast(const char* p, const char* end, double& out) {
    static constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                        1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
    std::uint64_t m = 0;
    int digits = 0, frac = -1;
    for (; p < end; ++p) {
        if (*p == '.') {
            if (frac >= 0) return false;
            frac = 0;
            continue;
        }
        if (!is_digit(*p)) return false;
        m = m * 10 + static_cast<unsigned>(*p - '0');
        if (++digits > 15) return false;
        if (frac >= 0) ++frac;
    }
    if (frac < 0) return false;
    out = static_cast<double>(m) / kPow10[frac];
    return true;
}

bool scan_number(const char*& p, const char* end, Node& n) {
    const char* start = p;
    const char* q = p;
    bool is_float = false;
    while (q < end && is_digit(*q)) ++q;
    std::size_t int_digits = static_cast<std::size_t>(q - start);
    if (q < end && *q == '.') {
        is_float = true;
        ++q;
        const char* frac = q;
        while (q < end && is_digit(*q)) ++q;
        if (int_digits == 0 && q == frac) return false;
    } else if (int_digits == 0) {
        return false;
    }
    if (q < end && (*q == 'e' || *q == 'E')) {
        is_float = true;
        ++q;
        if (q < end && (*q == '+' || *q == '-')) ++q;
        const char* exp = q;
        while (q < end && is_digit(*q)) ++q;
        if (q == exp) return false;
    }
    if (q < end && (is_ident_char(*q) || *q == '.')) return false;
    if (is_float) {
        double d = 0.0;
        if (decimal_fast(start, q, d)) {
            n.kind = Kind::Float;
            n.d = d;
            p = q;
            return true;
        }
        auto [ptr, ec] = std::from_chars(start, q, d, std::chars_format::general);
        if (ec != std::errc() || ptr != q || !std::isfinite(d)) return false;
        // Values the host would round to zero or to a subnormal are left to it.
        if (d != 0.0 && std::fabs(d) < std::numeric_limits<double>::min()) return false;
        n.kind = Kind::Float;
        n.d = d;
    } else {
        // A leading zero is only allowed for zero itself ("00" is zero, "007" a syntax error).
        if (int_digits > 1 && *start == '0') {
            for (const char* c = start; c < q; ++c)
                if (*c != '0') return false;
        }
        std::int64_t v = 0;
        auto [ptr, ec] = std::from_chars(start, q, v, 10);
        if (ec != std::errc() || ptr != q) return false;
        n.kind = Kind::Int;
        n.i = v;
    }
    p = q;
    return true;
}

}  // namespace

bool NodeTree::number(std::uint32_t& out) {
    // Sign handled by the caller.
    Node n;
    if (!scan_number(p_, end_, n)) return false;
    out = static_cast<std::uint32_t>(nodes_.size());
    nodes_.push_back(n);
    return true;
}

bool read_number_matrix(std::string_view text, std::vector<double>& values,
                        std::vector<std::uint32_t>& counts) {
    values.clear();
    counts.clear();
    const char* p = text.data();
    const char* const end = p + text.size();
    auto blanks = [&]() {
        while (p < end && (*p == ' ' || *p == '\t')) ++p;
    };
    // After an entry: a comma (passed, with the blanks after it) or a closing bracket (left for
    // the caller).
    auto comma_or_close = [&]() {
        if (p < end && *p == ',') {
            ++p;
            blanks();
            return true;
        }
        return p < end && *p == ']';
    };
    blanks();
    if (p >= end || *p != '[') return false;
    ++p;
    blanks();
    while (p < end && *p != ']') {
        if (*p != '[') return false;
        ++p;
        blanks();
        std::uint32_t count = 0;
        while (p < end && *p != ']') {
            bool negative = false, signed_entry = false;
            if (*p == '-' || *p == '+') {
                negative = *p == '-';
                signed_entry = true;
                ++p;
                blanks();
            }
            Node n;
            if (p < end && (is_digit(*p) || *p == '.')) {
                if (!scan_number(p, end, n)) return false;
                if (n.kind == Kind::Float)
                    values.push_back(negative ? -n.d : n.d);
                else
                    values.push_back(static_cast<double>(negative ? -n.i : n.i));
            } else if (!signed_entry && end - p >= 4 && std::string_view(p, 4) == "None" &&
                       (end - p == 4 || !is_ident_char(p[4]))) {
                p += 4;
                values.push_back(std::numeric_limits<double>::quiet_NaN());
            } else {
                return false;
            }
            ++count;
            blanks();
            if (!comma_or_close()) return false;
        }
        if (p >= end) return false;
        ++p;  // the gateway's closing bracket
        counts.push_back(count);
        blanks();
        if (!comma_or_close()) return false;
    }
    if (p >= end) return false;
    ++p;
    blanks();
    return p == end;
}

bool NodeTree::container(char open, std::uint32_t& out) {
    const char close = open == '[' ? ']' : '}';
    const bool dict = open == '{';
    if (++depth_ > kMaxDepth) return false;
    ++p_;
    const std::size_t base = stack_.size();
    std::uint32_t pairs = 0;
    skip_blanks();
    while (true) {
        if (p_ >= end_) return false;
        if (*p_ == close) break;
        std::uint32_t item = 0;
        if (!value(item)) return false;
        skip_blanks();
        if (dict) {
            // Lists and mappings cannot be keys: the host reports that, not us.
            Kind k = nodes_[item].kind;
            if (k == Kind::List || k == Kind::Dict) return false;
            if (p_ >= end_ || *p_ != ':') return false;  // "{1}" is a set: the host's business
            ++p_;
            skip_blanks();
            std::uint32_t val = 0;
            if (!value(val)) return false;
            skip_blanks();
            stack_.push_back(item);
            stack_.push_back(val);
            ++pairs;
        } else {
            stack_.push_back(item);
        }
        if (p_ >= end_) return false;
        if (*p_ == ',') {
            ++p_;
            skip_blanks();
            continue;
        }
        if (*p_ != close) return false;
    }
    ++p_;  // the closing bracket
    --depth_;
    Node n;
    n.kind = dict ? Kind::Dict : Kind::List;
    n.first = static_cast<std::uint32_t>(kids_.size());
    n.count = dict ? pairs : static_cast<std::uint32_t>(stack_.size() - base);
    kids_.insert(kids_.end(), stack_.begin() + static_cast<std::ptrdiff_t>(base), stack_.end());
    stack_.resize(base);
    out = static_cast<std::uint32_t>(nodes_.size());
    nodes_.push_back(n);
    return true;
}

bool NodeTree::value(std::uint32_t& out) {
    if (p_ >= end_) return false;
    const char c = *p_;
    if (c == '[' || c == '{') return container(c, out);
    if (c == '\'' || c == '"') {
        const char* q = p_ + 1;
        while (q < end_ && *q != c) {
            // Escapes and line breaks are left to the host.
            if (*q == '\\' || *q == '\n' || *q == '\r') return false;
            ++q;
        }
        if (q >= end_) return false;
        if (q == p_ + 1 && q + 1 < end_ && q[1] == c) return false;  // a triple quote
        Node n;
        n.kind = Kind::Str;
        n.s = std::string_view(p_ + 1, static_cast<std::size_t>(q - p_ - 1));
        p_ = q + 1;
        // Adjacent texts are joined by the host ('a' 'b'): rare, so leave them to it.
        const char* r = p_;
        while (r < end_ && (*r == ' ' || *r == '\t')) ++r;
        if (r < end_ && (*r == '\'' || *r == '"' || is_ident_char(*r))) return false;
        out = static_cast<std::uint32_t>(nodes_.size());
        nodes_.push_back(n);
        return true;
    }
    if (c == '-' || c == '+') {
        ++p_;
        skip_blanks();
        if (p_ >= end_ || !(is_digit(*p_) || *p_ == '.')) return false;
        if (!number(out)) return false;
        if (c == '-') {
            Node& n = nodes_[out];
            if (n.kind == Kind::Float) {
                n.d = -n.d;
            } else {
                if (n.i == std::numeric_limits<std::int64_t>::min()) return false;
                n.i = -n.i;
            }
        }
        return true;
    }
    if (is_digit(c) || c == '.') return number(out);
    auto word = [&](std::string_view w) {
        if (static_cast<std::size_t>(end_ - p_) < w.size()) return false;
        if (std::string_view(p_, w.size()) != w) return false;
        const char* after = p_ + w.size();
        if (after < end_ && is_ident_char(*after)) return false;
        p_ = after;
        return true;
    };
    Node n;
    if (word("None")) {
        n.kind = Kind::None;
    } else if (word("True")) {
        n.kind = Kind::Bool;
        n.i = 1;
    } else if (word("False")) {
        n.kind = Kind::Bool;
        n.i = 0;
    } else {
        return false;
    }
    out = static_cast<std::uint32_t>(nodes_.size());
    nodes_.push_back(n);
    return true;
}

}  // namespace lt_performance::literal
