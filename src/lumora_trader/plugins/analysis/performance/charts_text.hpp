// Plain text work of the chart cells, free of host types: the "nan" rule of string_to_numbers.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace lt_performance::text {

// A character that may continue a host identifier or number ("nan" inside "banana", "nan1" or
// "1nan" is no bare token). Bytes of non-ASCII characters count: the host reads them as letters.
inline bool is_word_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           static_cast<unsigned char>(c) >= 0x80;
}

// Copies `in` to `out` with every bare `nan` token outside quoted texts and comments written as
// `None`. Quoted texts (single, double or triple quotes, backslash escapes) keep their letters.
// Returns whether anything was replaced; `out` is only written when it was.
inline bool replace_bare_nan(std::string_view in, std::string& out) {
    const std::size_t n = in.size();
    std::size_t copied = 0;  // in[0, copied) is already in out
    bool replaced = false;
    std::size_t i = 0;
    while (i < n) {
        const char c = in[i];
        if (c == '\'' || c == '"') {
            const bool triple = i + 2 < n && in[i + 1] == c && in[i + 2] == c;
            i += triple ? 3 : 1;
            while (i < n) {
                if (in[i] == '\\') {
                    i += 2;
                } else if (in[i] == c && (!triple || (i + 2 < n && in[i + 1] == c && in[i + 2] == c))) {
                    i += triple ? 3 : 1;
                    break;
                } else if (!triple && (in[i] == '\n' || in[i] == '\r')) {
                    break;  // an unclosed one-line text ends at the line; the parser refuses it
                } else {
                    ++i;
                }
            }
        } else if (c == '#') {
            while (i < n && in[i] != '\n' && in[i] != '\r') ++i;
        } else if (is_word_char(c)) {
            const std::size_t start = i;
            while (i < n && is_word_char(in[i])) ++i;
            if (i - start == 3 && in.compare(start, 3, "nan") == 0) {
                if (!replaced) out.clear();
                out.append(in, copied, start - copied);
                out += "None";
                copied = i;
                replaced = true;
            }
        } else {
            ++i;
        }
    }
    if (replaced) out.append(in, copied, std::string_view::npos);
    return replaced;
}

}  // namespace lt_performance::text
