// Statement texts of the record store, built from plain names without the host. Names placed into
// the text must be plain identifiers (ASCII letters, digits and underscores, not starting with a
// digit); the builders refuse any other name themselves, so no caller can slip SQL in through a
// name. Values never enter the text: each statement says which of its inputs bind its
// placeholders, in placeholder order.
#pragma once
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lt_db {

bool is_plain_identifier(std::string_view name);

// One keyword condition: `column=?`, bound with the keyword's value, or a trusted SQL fragment of
// the framework's own code, placed as written and bound with nothing.
struct Condition {
    std::string_view text;
    bool fragment = false;
};

struct Statement {
    std::string text;
    // Positions of the inputs whose values bind the placeholders, in placeholder order. Inputs are
    // numbered in the order the builder takes them: assigned columns first, then conditions.
    std::vector<std::size_t> bound;
};

// "" without conditions, else "WHERE" and the conditions in order, joined by " AND".
Statement where_clause(std::span<const Condition> conditions);

// `columns` absent selects every column ("*"); present, its names are joined in order (an empty
// list gives an empty column list, which the database refuses).
Statement select_statement(std::string_view table,
                           std::optional<std::span<const std::string_view>> columns,
                           std::span<const Condition> conditions);
Statement insert_statement(std::string_view table, std::span<const std::string_view> columns);
Statement update_statement(std::string_view table, std::span<const std::string_view> columns,
                           std::span<const Condition> conditions);
Statement delete_statement(std::string_view table, std::span<const Condition> conditions);
std::string drop_statement(std::string_view table);

// The store's four tables, created when missing.
enum class Table { Balance, Position, Order, Deal };
const std::string& create_statement(Table table);

}  // namespace lt_db
