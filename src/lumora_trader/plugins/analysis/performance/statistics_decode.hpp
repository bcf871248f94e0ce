// Decoding result-file cells into plain buffers: row times, row values, the close table and the
// choice of action rows. A row whose cell is outside what is decoded here with certainty is marked
// for the host, which then reads it (and raises its errors) in row order.
//
// Every function works on a range of rows and writes only those rows, so ranges can be decoded
// on separate threads.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "statistics_literal_tree.hpp"
#include "statistics_reader.hpp"
#include "statistics_sum.hpp"

namespace lt_performance {

using CellText = ResultFile::Cell;

// One column's cells as texts: from the native reader, or texts the host holds (a cell without
// text there is missing or a value pandas read).
class CellColumn {
public:
    CellColumn() = default;
    CellColumn(const ResultFile& file, std::size_t column) : file_(&file), column_(column) {}
    explicit CellColumn(const std::vector<CellText>& texts) : texts_(&texts) {}
    CellText cell(std::size_t row) const {
        return file_ ? file_->cell(column_, row) : (*texts_)[row];
    }

private:
    const ResultFile* file_ = nullptr;
    std::size_t column_ = 0;
    const std::vector<CellText>* texts_ = nullptr;
};

enum class RowState : std::uint8_t {
    Native,    // decoded here
    HostText,  // row times: the greatest text is known, only its reading needs the host
    Host,      // the host decodes the cell
};

// Reads a date-time text as the host's tolerant parser would, when certain (microseconds).
using DateReader = bool (*)(std::string_view text, std::int64_t& micros);

// Row time: the greatest of the cell's date-time texts, read.
void decode_row_times(const CellColumn& column, std::size_t begin, std::size_t end,
                      DateReader read, std::int64_t* micros, RowState* state);
// The greatest entry of a cell that is a non-empty list of texts.
bool greatest_text(literal::NodeTree& tree, std::string_view cell, std::string_view& best);

// Row value: the sum of the cell's numbers.
void decode_row_values(const CellColumn& column, std::size_t begin, std::size_t end,
                       const BuiltinSum& sum, double* values, RowState* state);

// Where a security's close stands in a close cell.
struct SecurityPosition {
    std::size_t gateway = 0;
    std::size_t pos = 0;
};

// Row r's closes go to close[r * positions.size() + k] (NaN for None).
void decode_close_rows(const CellColumn& column, std::size_t begin, std::size_t end,
                       const std::vector<SecurityPosition>& positions, double* close,
                       RowState* state);

enum class ActionRow : std::uint8_t { Skip, Selected, Host };

// An action row is one whose raw cell text holds a "|".
void select_action_rows(const CellColumn& column, std::size_t begin, std::size_t end,
                        ActionRow* state);

// The pieces of one gateway's action text that hold a record: the text cut at every "|", the
// pieces with a "{" kept in order.
void action_pieces(std::string_view text, std::vector<std::string_view>& pieces);

}  // namespace lt_performance
