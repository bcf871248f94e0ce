/*
 * Checks replace_bare_nan against a table of inputs. A nan is replaced only when it stands as a
 * whole word outside quoted texts and comments. The output string is written only when something
 * was replaced.
 */
#include <doctest/doctest.h>

#include <string>
#include <string_view>

#include "charts_text.hpp"

TEST_CASE("only a bare nan token outside quoted texts and comments becomes None") {
    struct Case {
        std::string_view in;
        std::string_view out;  // empty: nothing replaced
    };
    const Case cases[] = {
        {"nan", "None"},
        {"[nan, 1.5]", "[None, 1.5]"},
        {"[nan,nan]", "[None,None]"},
        {"['banana', nan]", "['banana', None]"},
        {"['nan']", ""},
        {"[\"nan\", nan]", "[\"nan\", None]"},
        {"['a\\'nan', nan]", "['a\\'nan', None]"},
        {"['''x ' nan''', nan]", "['''x ' nan''', None]"},
        {"[\"\"\"nan\"\"\"]", ""},
        {"[nan] # nan", "[None] # nan"},
        {"[nanx, xnan, nan1, 1nan, _nan, nan_]", ""},
        {"[\xc3\xa9nan, nan\xc3\xa9]", ""},  // letters beyond ASCII continue a name
        {"[-nan]", "[-None]"},
        {"{'nan': nan}", "{'nan': None}"},
        {"['unclosed nan", ""},
        {"['x'\nnan]", "['x'\nNone]"},
        {"", ""},
    };
    for (const Case& c : cases) {
        CAPTURE(c.in);
        std::string out = "untouched";
        const bool replaced = lt_performance::text::replace_bare_nan(c.in, out);
        CHECK(replaced == !c.out.empty());
        // An input with nothing to replace must leave the output holding the sentinel "untouched",
        // so a call that writes its output on failure is caught.
        CHECK(out == (replaced ? std::string(c.out) : std::string("untouched")));
    }
}
