// The record store's statement texts and the order of their bound values, built from plain names.
#include <doctest/doctest.h>

#include <cstddef>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "statement.hpp"

using lt_db::Condition;
using Names = std::vector<std::string_view>;
using Conditions = std::vector<Condition>;
using Order = std::vector<std::size_t>;

// Only ASCII letters, digits and underscore pass, and the first character may not be a digit.
// Empty names, spaces, punctuation, quotes, non-ASCII bytes and an embedded NUL are all refused.
TEST_CASE("plain identifiers") {
    using namespace std::string_view_literals;
    for (std::string_view ok : {"a"sv, "_"sv, "A_1"sv, "update_time"sv, "_9"sv, "x0123456789"sv}) {
        CAPTURE(ok);
        CHECK(lt_db::is_plain_identifier(ok));
    }
    for (std::string_view bad : {""sv, "1a"sv, "9"sv, "a b"sv, "a-b"sv, "a;DROP"sv, "a=1"sv,
                                 "\"a\""sv, "a.b"sv, "é"sv, "a\0b"sv, "a\n"sv}) {
        CAPTURE(bad);
        CHECK_FALSE(lt_db::is_plain_identifier(bad));
    }
}

TEST_CASE("conditions: keywords in order, fragments placed as written and bound with nothing") {
    struct Case {
        Conditions conditions;
        std::string_view text;
        Order bound;
    };
    // A condition holding only a name becomes name=? and binds its own index. One marked true is a
    // fragment copied as written, with nothing bound. So b in the fifth case binds index 2, while
    // the fragment at index 1 takes no value. An empty fragment is copied too, leaving a bare
    // WHERE.
    const Case cases[] = {
        {{}, "", {}},
        {{{"a"}}, "WHERE a=?", {0}},
        {{{"a"}, {"b"}}, "WHERE a=? AND b=?", {0, 1}},
        {{{"x > 1 OR y = 'it''s'", true}}, "WHERE x > 1 OR y = 'it''s'", {}},
        {{{"a"}, {"id > 3", true}, {"b"}}, "WHERE a=? AND id > 3 AND b=?", {0, 2}},
        {{{"", true}}, "WHERE ", {}},
    };
    for (const Case& c : cases) {
        CAPTURE(c.text);
        const auto s = lt_db::where_clause(c.conditions);
        CHECK(s.text == c.text);
        CHECK(s.bound == c.bound);
    }
}

TEST_CASE("select: every column, listed columns, or an empty list the database refuses") {
    const Names cols{"id", "cash"};
    const Names none{};
    const Conditions where{{"a"}, {"b < 2", true}, {"c"}};
    // With no column list (nullopt) the query selects *, and with no conditions the text keeps a
    // trailing space where the clause would go.
    auto s = lt_db::select_statement("balance", std::nullopt, {});
    CHECK(s.text == "SELECT * FROM balance ");
    CHECK(s.bound.empty());
    s = lt_db::select_statement("balance", std::span(cols), where);
    CHECK(s.text == "SELECT id,cash FROM balance WHERE a=? AND b < 2 AND c=?");
    CHECK(s.bound == Order{0, 2});
    // An empty list stays an empty column list; it is not turned into *.
    s = lt_db::select_statement("balance", std::span(none), {});
    CHECK(s.text == "SELECT  FROM balance ");
}

TEST_CASE("insert: one placeholder per column, bound in column order") {
    const Names one{"a"};
    const Names three{"a", "b", "c"};
    auto s = lt_db::insert_statement("t", one);
    CHECK(s.text == "INSERT INTO t (a) VALUES (?)");
    CHECK(s.bound == Order{0});
    s = lt_db::insert_statement("t", three);
    CHECK(s.text == "INSERT INTO t (a,b,c) VALUES (?,?,?)");
    CHECK(s.bound == Order{0, 1, 2});
    // Reached only with assertions off: the database then refuses the statement.
    s = lt_db::insert_statement("t", Names{});
    CHECK(s.text == "INSERT INTO t () VALUES ()");
}

TEST_CASE("update: assigned columns bind first, then the conditions' values") {
    const Names cols{"x", "y"};
    const Conditions where{{"note = 'a'", true}, {"id"}};
    auto s = lt_db::update_statement("t", cols, where);
    CHECK(s.text == "UPDATE t SET x=?,y=? WHERE note = 'a' AND id=?");
    // Assigned columns take indices 0 and 1. The fragment then takes index 2 with no value, so id
    // binds 3.
    CHECK(s.bound == Order{0, 1, 3});
    s = lt_db::update_statement("t", cols, {});
    CHECK(s.text == "UPDATE t SET x=?,y=? ");
    CHECK(s.bound == Order{0, 1});
}

TEST_CASE("delete and drop") {
    const Conditions where{{"a"}, {"b"}};
    auto s = lt_db::delete_statement("t", where);
    CHECK(s.text == "DELETE FROM t WHERE a=? AND b=?");
    CHECK(s.bound == Order{0, 1});
    // With no conditions the delete text also ends in a space.
    CHECK(lt_db::delete_statement("t", {}).text == "DELETE FROM t ");
    // The drop text is compared directly, with no bound order, since the statement takes no
    // values.
    CHECK(lt_db::drop_statement("trading_deal") == "DROP TABLE trading_deal");
}

TEST_CASE("a name that is not a plain identifier never reaches the text") {
    const std::string_view bad = "a; DROP TABLE balance";
    const Names bad_cols{"ok", bad};
    const Conditions bad_where{{"ok"}, {bad}};
    // Each builder checks the table name, each listed column and each named condition. An empty
    // table name and a name starting with a digit fail as well.
    CHECK_THROWS_AS(lt_db::select_statement(bad, std::nullopt, {}), std::invalid_argument);
    CHECK_THROWS_AS(lt_db::select_statement("t", std::span(bad_cols), {}), std::invalid_argument);
    CHECK_THROWS_AS(lt_db::where_clause(bad_where), std::invalid_argument);
    CHECK_THROWS_AS(lt_db::insert_statement("t", bad_cols), std::invalid_argument);
    CHECK_THROWS_AS(lt_db::update_statement("t", bad_cols, {}), std::invalid_argument);
    CHECK_THROWS_AS(lt_db::update_statement("t", Names{"x"}, bad_where), std::invalid_argument);
    CHECK_THROWS_AS(lt_db::delete_statement("", {}), std::invalid_argument);
    CHECK_THROWS_AS(lt_db::drop_statement("1t"), std::invalid_argument);
}

TEST_CASE("creation statements: the table, then id, then each column with its type") {
    const auto& deal = lt_db::create_statement(lt_db::Table::Deal);
    // The deal table's text is checked at both ends; the others only show that id follows their
    // table name directly.
    CHECK(deal.rfind("CREATE TABLE IF NOT EXISTS trading_deal (id INTEGER NOT NULL PRIMARY KEY "
                     "AUTOINCREMENT, broker_deal_id VARCHAR(50) NOT NULL, ",
                     0) == 0);
    CHECK(deal.ends_with(", filled_quantity INTEGER NOT NULL, remark VARCHAR(300))"));
    CHECK(lt_db::create_statement(lt_db::Table::Balance).find(" balance (id ") != std::string::npos);
    CHECK(lt_db::create_statement(lt_db::Table::Position).find(" position (id ") != std::string::npos);
    CHECK(lt_db::create_statement(lt_db::Table::Order).find(" trading_order (id ") != std::string::npos);
}
