// Native reader of a run's result file: the columns the statistics need, as plain text views.
//
// It stands in for pandas' read_csv with default settings, and must give the same cells: standard
// quoting with doubled quotes, blank lines skipped, pandas' default missing-value texts read as
// missing. Whenever the file holds something whose reading by pandas is not certain to match (a
// byte-order mark, text beyond ASCII, line breaks inside quotes, lone carriage returns, ragged
// long rows, an unterminated quote, cells pandas would turn into numbers ...), the reader declines
// and the caller lets pandas read the file, so results and errors stay pandas' own.
//
// The file's bytes are copied into memory the reader owns, so a file that another process cuts
// short or rewrites meanwhile cannot fault the caller. The rows are read in chunks cut at line
// starts, on several threads; the cells are the same whatever the chunking.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace lt_performance {

// Gives back the memory that holds a file's bytes.
struct ReleaseFileBytes {
    std::size_t length = 0;
    void operator()(char* p) const;
};

class ResultFile {
public:
    struct Cell {
        bool missing = true;    // pandas would read a missing value (NaN)
        std::string_view text;  // the cell's text when not missing
    };

    // Reads the file into memory of its own and indexes the cells of the named columns. Returns
    // nullptr when the native reading is not certain to match pandas (including a path the host
    // refuses, a file that cannot be opened or read, and a file that changed while it was read:
    // pandas then reads or reports it). `chunk_bytes` 0 sizes the chunks for the file and
    // the machine; any other value cuts the rows at about that many bytes.
    static std::unique_ptr<ResultFile> open(const std::string& path,
                                            const std::vector<std::string>& wanted,
                                            std::size_t chunk_bytes = 0);
    ~ResultFile();
    ResultFile(const ResultFile&) = delete;
    ResultFile& operator=(const ResultFile&) = delete;

    std::size_t rows() const { return rows_; }
    // Index into `wanted` order; false when the header has no such column.
    bool has(std::size_t column) const { return columns_[column].present; }
    Cell cell(std::size_t column, std::size_t row) const {
        const Column& c = columns_[column];
        if (row >= c.refs.size()) return Cell{};
        const Ref& r = c.refs[row];
        if (r.missing) return Cell{};
        const char* base = r.unquoted ? unquoted_.data() : bytes_.get();
        return Cell{false, std::string_view(base + r.offset, r.length)};
    }

    struct Ref {
        std::uint64_t offset = 0;  // into the file's bytes, or into the unquoted texts
        std::uint64_t length : 62 = 0;
        std::uint64_t missing : 1 = 1;
        std::uint64_t unquoted : 1 = 0;  // a quoted field with doubled quotes, stored unescaped
    };

private:
    ResultFile() = default;
    bool index(const std::vector<std::string>& wanted, std::size_t chunk_bytes);

    struct Column {
        bool present = false;
        std::size_t position = 0;  // field position in a line
        std::vector<Ref> refs;
    };

    std::unique_ptr<char, ReleaseFileBytes> bytes_;  // the file's bytes, then a few unused ones
    std::size_t size_ = 0;
    std::size_t rows_ = 0;
    std::vector<Column> columns_;
    std::string unquoted_;  // texts of quoted fields with doubled quotes, unescaped
};

// True when pandas' default reading turns this exact text into a missing value.
bool is_default_missing_text(std::string_view text);

}  // namespace lt_performance
