/*
 * Builds the SQL text of a record store from table names, column names and keyword conditions,
 * refusing any name that is not a plain identifier before it reaches the text. Each builder
 * reserves space through sized, writes its keyword prefix, appends names through append_name and
 * leaves the WHERE part to append_where, which records which input binds each `column=?`
 * placeholder. Inputs are numbered with assigned columns first, so update_statement starts
 * condition numbering at columns.size(). create_statement hands out one of four fixed CREATE TABLE
 * texts, built once from static column lists.
 */
#include "statement.hpp"

#include <array>
#include <initializer_list>
#include <stdexcept>

namespace lt_db {

namespace {

// Which bytes may appear in a plain identifier (ASCII letters, digits, underscore).
constexpr auto kNameByte = [] {
    // Every entry starts false, so any byte that is not a letter, digit or underscore is refused,
    // including bytes 128 to 255, such as those of multibyte UTF-8.
    std::array<bool, 256> ok{};
    for (int c = 'a'; c <= 'z'; ++c) ok[static_cast<size_t>(c)] = true;
    for (int c = 'A'; c <= 'Z'; ++c) ok[static_cast<size_t>(c)] = true;
    for (int c = '0'; c <= '9'; ++c) ok[static_cast<size_t>(c)] = true;
    ok['_'] = true;
    return ok;
}();

}  // namespace

bool is_plain_identifier(std::string_view name) {
    // A leading digit needs its own test because kNameByte accepts digits anywhere: "a1" passes
    // and "1a" fails. An empty name is refused.
    if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
    // Each char is indexed as unsigned char, so a negative char reads entries 128 to 255 rather
    // than a negative index.
    for (const char c : name)
        if (!kNameByte[static_cast<unsigned char>(c)]) return false;
    return true;
}

namespace {

void append_name(std::string& sql, std::string_view name) {
    // The exception leaves the statement half built, but it propagates out of the builder, so the
    // caller never receives that text.
    if (!is_plain_identifier(name))
        throw std::invalid_argument("not a plain identifier: " + std::string(name));
    sql += name;
}

// An empty statement with room for the text and the bound positions, so building it allocates once.
Statement sized(std::string_view table, std::span<const std::string_view> columns,
                std::span<const Condition> conditions) {
    // The estimate only reserves space and the string grows if it is short. For example, table
    // "position" with columns "a" and "bb" and one condition "c" gives 32+8 + (1+4)+(2+4) + (1+7)
    // = 59.
    size_t size = 32 + table.size();
    for (std::string_view c : columns) size += c.size() + 4;
    for (const Condition& c : conditions) size += c.text.size() + 7;
    Statement s;
    s.text.reserve(size);
    // This is an upper bound: fragment conditions and selected columns add no bound position.
    s.bound.reserve(columns.size() + conditions.size());
    return s;
}

// Appends the conditions, numbering their inputs from `first_input`.
void append_where(Statement& s, std::span<const Condition> conditions, std::size_t first_input) {
    // Without conditions nothing is added, so a statement keeps the space its builder wrote before
    // this call, as in "DELETE FROM t ".
    if (conditions.empty()) return;
    s.text += "WHERE";
    for (std::size_t i = 0; i < conditions.size(); ++i) {
        if (i > 0) s.text += " AND";
        s.text += ' ';
        const Condition& c = conditions[i];
        // A fragment is appended as written, without the identifier check, and binds nothing, yet
        // it still uses an input number. With conditions {x, fragment, y} from input 0, bound
        // becomes {0, 2}.
        if (c.fragment) {
            s.text += c.text;
        } else {
            append_name(s.text, c.text);
            s.text += "=?";
            s.bound.push_back(first_input + i);
        }
    }
}

}  // namespace

// Empty table and columns make sized reserve 32 plus the conditions. The text starts at "WHERE"
// with no leading space, or is empty when there are no conditions.
Statement where_clause(std::span<const Condition> conditions) {
    Statement s = sized({}, {}, conditions);
    append_where(s, conditions, 0);
    return s;
}

Statement select_statement(std::string_view table,
                           std::optional<std::span<const std::string_view>> columns,
                           std::span<const Condition> conditions) {
    // An absent column list passes an empty span, so the "*" case reserves no column space.
    Statement s = sized(table, columns.value_or(std::span<const std::string_view>()), conditions);
    s.text = "SELECT ";
    if (!columns) {
        s.text += '*';
    } else {
        for (std::size_t i = 0; i < columns->size(); ++i) {
            if (i > 0) s.text += ',';
            append_name(s.text, (*columns)[i]);
        }
    }
    s.text += " FROM ";
    append_name(s.text, table);
    s.text += ' ';
    // Selected columns are outputs, not inputs, so condition numbering starts at 0.
    append_where(s, conditions, 0);
    return s;
}

Statement insert_statement(std::string_view table, std::span<const std::string_view> columns) {
    Statement s = sized(table, columns, {});
    s.text = "INSERT INTO ";
    append_name(s.text, table);
    s.text += " (";
    for (std::size_t i = 0; i < columns.size(); ++i) {
        if (i > 0) s.text += ',';
        append_name(s.text, columns[i]);
        // Column i is input i, so bound is 0..n-1. An empty list gives "INSERT INTO t () VALUES
        // ()".
        s.bound.push_back(i);
    }
    s.text += ") VALUES (";
    // One placeholder per column, joined by commas: three columns give "?,?,?".
    for (std::size_t i = 0; i < columns.size(); ++i) s.text += i == 0 ? "?" : ",?";
    s.text += ')';
    return s;
}

Statement update_statement(std::string_view table, std::span<const std::string_view> columns,
                           std::span<const Condition> conditions) {
    Statement s = sized(table, columns, conditions);
    s.text = "UPDATE ";
    append_name(s.text, table);
    s.text += " SET ";
    for (std::size_t i = 0; i < columns.size(); ++i) {
        if (i > 0) s.text += ',';
        append_name(s.text, columns[i]);
        s.text += "=?";
        s.bound.push_back(i);
    }
    s.text += ' ';
    // With columns {a, b} and condition {id}, the text is "UPDATE t SET a=?,b=? WHERE id=?" and
    // bound is {0, 1, 2}.
    append_where(s, conditions, columns.size());
    return s;
}

Statement delete_statement(std::string_view table, std::span<const Condition> conditions) {
    Statement s = sized(table, {}, conditions);
    s.text = "DELETE FROM ";
    append_name(s.text, table);
    s.text += ' ';
    append_where(s, conditions, 0);
    return s;
}

// The table name is the only input, so there are no placeholders and no bound list, only the text.
std::string drop_statement(std::string_view table) {
    std::string sql = "DROP TABLE ";
    append_name(sql, table);
    return sql;
}

namespace {

// One column definition for create_table; not_null adds " NOT NULL" after the type.
struct Column {
    const char* name;
    const char* type;
    bool not_null;
};

// Names and types here are not passed through is_plain_identifier. Every table gets an
// autoincrement id primary key first: {{"a","INTEGER",true}} on "t" gives "CREATE TABLE IF NOT
// EXISTS t (id INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, a INTEGER NOT NULL)".
std::string create_table(const char* table, std::initializer_list<Column> columns) {
    std::string sql = std::string("CREATE TABLE IF NOT EXISTS ") + table +
                      " (id INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT";
    for (const Column& c : columns) {
        sql += ", ";
        sql += c.name;
        sql += ' ';
        sql += c.type;
        if (c.not_null) sql += " NOT NULL";
    }
    sql += ')';
    return sql;
}

}  // namespace

// The first call builds all four texts, whichever table it asks for. Local statics are initialised
// once, so the returned references stay valid for the rest of the program.
const std::string& create_statement(Table table) {
    // Plain C++ statics: built on first use, no host code involved.
    static const std::string balance = create_table(
        "balance", {{"broker_name", "VARCHAR(20)", true},
                    {"broker_environment", "VARCHAR(20)", true},
                    {"broker_account_id", "INTEGER", true},
                    {"broker_account", "VARCHAR(20)", true},
                    {"strategy_account_id", "INTEGER", true},
                    {"strategy_account", "VARCHAR(20)", true},
                    {"strategy_version", "VARCHAR(20)", true},
                    {"strategy_version_desc", "VARCHAR(300)", false},
                    {"strategy_status", "VARCHAR(15)", false},
                    {"cash", "DOUBLE", true},
                    {"cash_by_currency", "VARCHAR(50)", false},
                    {"available_cash", "DOUBLE", true},
                    {"max_power_short", "DOUBLE", false},
                    {"net_cash_power", "DOUBLE", false},
                    {"maintenance_margin", "DOUBLE", false},
                    {"unrealized_pnl", "DOUBLE", false},
                    {"realized_pnl", "DOUBLE", false},
                    {"update_time", "DATETIME", true},
                    {"remark", "VARCHAR(300)", false}});
    static const std::string position = create_table(
        "position", {{"balance_id", "INTEGER", true},
                     {"security_name", "VARCHAR(20)", true},
                     {"security_code", "VARCHAR(20)", true},
                     {"direction", "VARCHAR(20)", true},
                     {"holding_price", "DOUBLE", true},
                     {"quantity", "INTEGER", true},
                     {"update_time", "DATETIME", true},
                     {"remark", "VARCHAR(300)", false}});
    // Table::Order creates "trading_order" and Table::Deal creates "trading_deal", so statements
    // for those tables must use these names.
    static const std::string order = create_table(
        "trading_order", {{"broker_order_id", "VARCHAR(50)", true},
                          {"balance_id", "INTEGER", true},
                          {"security_name", "VARCHAR(20)", true},
                          {"security_code", "VARCHAR(20)", true},
                          {"price", "DOUBLE", true},
                          {"quantity", "INTEGER", true},
                          {"direction", "VARCHAR(20)", true},
                          {"offset", "VARCHAR(20)", true},
                          {"order_type", "VARCHAR(20)", true},
                          {"create_time", "DATETIME", true},
                          {"update_time", "DATETIME", true},
                          {"filled_avg_price", "DOUBLE", true},
                          {"filled_quantity", "INTEGER", true},
                          {"status", "VARCHAR(20)", true},
                          {"remark", "VARCHAR(300)", false}});
    static const std::string deal = create_table(
        "trading_deal", {{"broker_deal_id", "VARCHAR(50)", true},
                         {"broker_order_id", "VARCHAR(50)", true},
                         {"order_id", "INTEGER", true},
                         {"balance_id", "INTEGER", true},
                         {"security_name", "VARCHAR(20)", true},
                         {"security_code", "VARCHAR(20)", true},
                         {"direction", "VARCHAR(20)", true},
                         {"offset", "VARCHAR(20)", true},
                         {"order_type", "VARCHAR(20)", true},
                         {"update_time", "DATETIME", true},
                         {"filled_avg_price", "DOUBLE", true},
                         {"filled_quantity", "INTEGER", true},
                         {"remark", "VARCHAR(300)", false}});
    switch (table) {
        case Table::Balance: return balance;
        case Table::Position: return position;
        case Table::Order: return order;
        case Table::Deal: return deal;
    }
    // Reached only for a Table value outside the four enumerators, such as one cast from an
    // integer.
    throw std::invalid_argument("unknown table");
}

}  // namespace lt_db
