// Splitting text at a one-byte separator, piece by piece, with the host's str.split(sep) result:
// every piece in order, empty ones included, and one (empty) piece for an empty text. Works on
// UTF-8 bytes: an ASCII separator never occurs inside a multi-byte character. No host types.
#pragma once
#include <string_view>
#include <vector>

namespace lt {

// Calls `on_piece(std::string_view)` for each piece; the views point into `text`.
template <class F>
void for_each_piece(std::string_view text, char separator, F&& on_piece) {
    std::string_view::size_type from = 0;
    while (true) {
        const auto at = text.find(separator, from);
        if (at == std::string_view::npos) {
            on_piece(text.substr(from));
            return;
        }
        on_piece(text.substr(from, at - from));
        from = at + 1;
    }
}

inline std::vector<std::string_view> split_pieces(std::string_view text, char separator) {
    std::vector<std::string_view> pieces;
    for_each_piece(text, separator, [&](std::string_view piece) { pieces.push_back(piece); });
    return pieces;
}

}  // namespace lt
