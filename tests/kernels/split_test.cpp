/*
 * Checks that splitting on one separator byte gives the same pieces as the host's str.split,
 * including the empty pieces at either end and between neighbouring separators, and that each
 * piece points into the input text.
 */
#include <doctest/doctest.h>

#include <string_view>
#include <vector>

#include "lt/kernel/split.hpp"

TEST_CASE("pieces match the host's str.split with one separator") {
    using V = std::vector<std::string_view>;
    struct Case {
        std::string_view text;
        V pieces;
    };
    const Case cases[] = {
        {"", {""}},
        {"a", {"a"}},
        {"a|b", {"a", "b"}},
        {"|", {"", ""}},
        {"a||b|", {"a", "", "b", ""}},
        {"||", {"", "", ""}},
        {"{'a': 1}|{'b': 2}", {"{'a': 1}", "{'b': 2}"}},
        // Multi-byte characters around the separator stay whole.
        {"\xc3\xa9|\xf0\x9f\x98\x80|", {"\xc3\xa9", "\xf0\x9f\x98\x80", ""}},
        {std::string_view("a\0|b", 4), {std::string_view("a\0", 2), "b"}},
    };
    for (const Case& c : cases) {
        CAPTURE(c.text);
        CHECK(lt::split_pieces(c.text, '|') == c.pieces);
    }
}

TEST_CASE("pieces are views into the text") {
    const std::string_view text = "ab|cd";
    const auto pieces = lt::split_pieces(text, '|');
    REQUIRE(pieces.size() == 2);
    CHECK(pieces[0].data() == text.data());
    // Offset 3 is the byte right after the separator at index 2, so the second piece starts inside
    // the original text.
    CHECK(pieces[1].data() == text.data() + 3);
}
