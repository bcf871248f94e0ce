/*
 * Decodes one column's cells over a row range into plain buffers, marking any row it cannot decode
 * with certainty for the host. Each function parses cells with a literal NodeTree (closes first
 * try a flat number-matrix reader) and writes a RowState or ActionRow per row. One tree and its
 * scratch vectors are reused across the range, and only rows in [begin, end) are written.
 */
#include "statistics_decode.hpp"

#include <cmath>
#include <limits>

#include "lt/kernel/split.hpp"

namespace lt_performance {

using literal::Kind;
using literal::Node;
using literal::NodeTree;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

bool is_number_node(const Node& n) {
    return n.kind == Kind::Int || n.kind == Kind::Float || n.kind == Kind::Bool;
}

}  // namespace

// Fails on a parse error, a non-list, an empty list or any non-text entry. Entries are compared as
// byte strings: ["2020-01-02 00:00:00", "2020-01-01 09:30:00"] yields the first.
bool greatest_text(NodeTree& tree, std::string_view cell, std::string_view& best) {
    if (!tree.parse(cell)) return false;
    const Node& root = tree.root();
    if (root.kind != Kind::List || root.count == 0) return false;
    for (std::uint32_t k = 0; k < root.count; ++k)
        if (tree.entry(root, k).kind != Kind::Str) return false;
    best = tree.entry(root, 0).s;
    for (std::uint32_t k = 1; k < root.count; ++k)
        if (tree.entry(root, k).s > best) best = tree.entry(root, k).s;
    return true;
}

void decode_row_times(const CellColumn& column, std::size_t begin, std::size_t end,
                      DateReader read, std::int64_t* micros, RowState* state) {
    NodeTree tree;
    for (std::size_t r = begin; r < end; ++r) {
        const CellText c = column.cell(r);
        std::string_view best;
        // Host means the cell is missing or is not a list of texts; HostText means the greatest
        // text is known but the reader was not certain of it.
        if (c.missing || !greatest_text(tree, c.text, best)) {
            state[r] = RowState::Host;
        } else if (read(best, micros[r])) {
            state[r] = RowState::Native;
        } else {
            state[r] = RowState::HostText;
        }
    }
}

void decode_row_values(const CellColumn& column, std::size_t begin, std::size_t end,
                       const BuiltinSum& sum, double* values, RowState* state) {
    NodeTree tree;
    for (std::size_t r = begin; r < end; ++r) {
        // A row stays Host unless the parse, the all-number check and the sum all succeed; Bool
        // entries count as numbers, and an empty list passes the check, so the sum decides.
        state[r] = RowState::Host;
        const CellText c = column.cell(r);
        if (c.missing || !tree.parse(c.text)) continue;
        const Node& root = tree.root();
        if (root.kind != Kind::List) continue;
        bool numbers = true;
        for (std::uint32_t k = 0; numbers && k < root.count; ++k)
            numbers = is_number_node(tree.entry(root, k));
        if (!numbers) continue;
        // An empty result from sum leaves the row for the host.
        if (auto v = sum(tree, root)) {
            values[r] = *v;
            state[r] = RowState::Native;
        }
    }
}

void decode_close_rows(const CellColumn& column, std::size_t begin, std::size_t end,
                       const std::vector<SecurityPosition>& positions, double* close,
                       RowState* state) {
    const std::size_t s_count = positions.size();
    NodeTree tree;
    std::vector<double> flat;
    std::vector<std::uint32_t> counts;
    std::vector<std::size_t> offsets;
    for (std::size_t r = begin; r < end; ++r) {
        state[r] = RowState::Host;
        const CellText c = column.cell(r);
        if (c.missing) continue;
        double* row = close + r * s_count;
        // The common shape first, without building a tree.
        if (literal::read_number_matrix(c.text, flat, counts)) {
            offsets.assign(counts.size(), 0);
            for (std::size_t g = 1; g < counts.size(); ++g) offsets[g] = offsets[g - 1] + counts[g - 1];
            // A position outside the matrix falls through to the tree parse; closes already
            // written for earlier securities stay, and the state remains Host until a later path
            // succeeds.
            bool complete = true;
            for (std::size_t k = 0; complete && k < s_count; ++k) {
                const SecurityPosition& s = positions[k];
                complete = s.gateway < counts.size() && s.pos < counts[s.gateway];
                if (complete) row[k] = flat[offsets[s.gateway] + s.pos];
            }
            if (complete) {
                state[r] = RowState::Native;
                continue;
            }
        }
        // The tree path also accepts None (stored as NaN) and Int or Bool entries; any other entry
        // kind, or a gateway that is not a list, leaves the row to the host.
        if (!tree.parse(c.text)) continue;
        const Node& root = tree.root();
        bool native = root.kind == Kind::List;
        for (std::size_t k = 0; native && k < s_count; ++k) {
            const SecurityPosition& s = positions[k];
            if (s.gateway >= root.count) {
                native = false;
                break;
            }
            const Node& g = tree.entry(root, static_cast<std::uint32_t>(s.gateway));
            if (g.kind != Kind::List || s.pos >= g.count) {
                native = false;
                break;
            }
            const Node& v = tree.entry(g, static_cast<std::uint32_t>(s.pos));
            if (v.kind == Kind::Float)
                row[k] = v.d;
            else if (v.kind == Kind::Int || v.kind == Kind::Bool)
                row[k] = static_cast<double>(v.i);
            else if (v.kind == Kind::None)
                row[k] = kNaN;
            else
                native = false;
        }
        if (native) state[r] = RowState::Native;
    }
}

void select_action_rows(const CellColumn& column, std::size_t begin, std::size_t end,
                        ActionRow* state) {
    for (std::size_t r = begin; r < end; ++r) {
        const CellText c = column.cell(r);
        // Selection looks only for a "|" in the raw text; a missing cell goes to the host.
        if (c.missing)
            state[r] = ActionRow::Host;
        else
            state[r] = c.text.find('|') != std::string_view::npos ? ActionRow::Selected
                                                                  : ActionRow::Skip;
    }
}

void action_pieces(std::string_view text, std::vector<std::string_view>& pieces) {
    pieces.clear();
    // Pieces are views into text, so they live only as long as it does; pieces without a "{",
    // including empty ones, are dropped.
    lt::for_each_piece(text, '|', [&](std::string_view piece) {
        if (piece.find('{') != std::string_view::npos) pieces.push_back(piece);
    });
}

}  // namespace lt_performance
