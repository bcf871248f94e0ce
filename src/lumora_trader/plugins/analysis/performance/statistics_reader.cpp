#include "statistics_reader.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace lt_performance {

namespace {

// pandas' default missing-value texts (read_csv with na_values left alone).
constexpr std::array<std::string_view, 19> kMissingTexts = {
    "",     "#N/A", "#N/A N/A", "#NA", "-1.#IND", "-1.#QNAN", "-NaN", "-nan", "1.#IND", "1.#QNAN",
    "<NA>", "N/A",  "NA",       "NULL", "NaN",   "None",     "n/a",  "nan",  "null"};

// Cells that pandas might turn into numbers or booleans. Its column typing would then hand the
// statistics a number instead of the text, so such files are left to pandas.
bool may_read_as_number(std::string_view t) {
    // pandas trims every ASCII blank around a number: form feeds and vertical tabs too.
    auto blank = [](char c) {
        return c == ' ' || c == '\t' || c == '\f' || c == '\v' || c == '\r' || c == '\n';
    };
    std::size_t b = 0, e = t.size();
    while (b < e && blank(t[b])) ++b;
    while (e > b && blank(t[e - 1])) --e;
    t = t.substr(b, e - b);
    if (t.empty()) return true;
    bool numeric = true;
    for (char c : t) {
        if (!((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' || c == 'e' || c == 'E')) {
            numeric = false;
            break;
        }
    }
    if (numeric) return true;
    if (t.size() > 10) return false;
    std::string lower(t);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    if (!lower.empty() && (lower[0] == '+' || lower[0] == '-')) lower.erase(0, 1);
    return lower == "true" || lower == "false" || lower == "inf" || lower == "infinity" ||
           lower == "nan";
}

}  // namespace

bool is_default_missing_text(std::string_view text) {
    if (text.size() > 8) return false;
    for (auto m : kMissingTexts)
        if (m == text) return true;
    return false;
}

ResultFile::~ResultFile() {
    if (data_) munmap(const_cast<char*>(data_), size_);
}

ResultFile::Cell ResultFile::cell(std::size_t column, std::size_t row) const {
    const Column& c = columns_[column];
    if (row >= c.refs.size()) return Cell{};  // a short line: pandas fills it with missing values
    const Ref& r = c.refs[row];
    if (r.flags & 1) return Cell{};
    const char* base = (r.flags & 2) ? unquoted_.data() : data_;
    return Cell{false, std::string_view(base + r.offset, r.length)};
}

std::unique_ptr<ResultFile> ResultFile::open(const std::string& path,
                                             const std::vector<std::string>& wanted) {
    // The host refuses a path with a NUL character; cut at the NUL it would name another file.
    if (path.find('\0') != std::string::npos) return nullptr;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) {
        ::close(fd);
        return nullptr;
    }
    auto size = static_cast<std::size_t>(st.st_size);
    void* map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    if (map == MAP_FAILED) return nullptr;
    madvise(map, size, MADV_SEQUENTIAL);
    std::unique_ptr<ResultFile> file(new ResultFile());
    file->data_ = static_cast<const char*>(map);
    file->size_ = size;
    if (!file->index(wanted)) return nullptr;
    return file;
}

bool ResultFile::index(const std::vector<std::string>& wanted) {
    const char* const begin = data_;
    const char* const end = data_ + size_;

    // Text beyond ASCII (a byte-order mark, other encodings), NUL bytes and lone carriage returns
    // are read by pandas in ways not worth copying here.
    bool any_cr = false;
    {
        std::uint64_t high = 0;
        const char* q = begin;
        for (; q + 8 <= end; q += 8) {
            std::uint64_t w;
            std::memcpy(&w, q, 8);
            high |= w;
        }
        for (; q < end; ++q) high |= static_cast<unsigned char>(*q);
        if (high & 0x8080808080808080ULL) return false;
        if (std::memchr(begin, 0, size_)) return false;
        for (const char* r = begin; r < end;) {
            const void* cr = std::memchr(r, '\r', static_cast<std::size_t>(end - r));
            if (!cr) break;
            any_cr = true;
            const char* c = static_cast<const char*>(cr);
            if (c + 1 >= end || c[1] != '\n') return false;
            r = c + 2;
        }
    }

    std::size_t lines = 0;
    for (const char* q = begin; q < end;) {
        const void* nl = std::memchr(q, '\n', static_cast<std::size_t>(end - q));
        ++lines;
        if (!nl) break;
        q = static_cast<const char*>(nl) + 1;
    }

    columns_.assign(wanted.size(), Column{});
    for (auto& c : columns_) c.refs.reserve(lines);

    // One field: returns false when pandas' reading is not certain to match.
    // On success `p` is just past the field and `term` tells what ended it.
    enum class Term { Comma, Line, Eof };
    auto field = [&](const char*& p, std::string_view& text, bool& side, Term& term) -> bool {
        side = false;
        if (p < end && *p == '"') {
            const char* start = ++p;
            bool doubled = false;
            while (true) {
                const void* qv = std::memchr(p, '"', static_cast<std::size_t>(end - p));
                if (!qv) return false;  // unterminated quote: pandas' error
                const char* q = static_cast<const char*>(qv);
                if (q + 1 < end && q[1] == '"') {
                    doubled = true;
                    p = q + 2;
                    continue;
                }
                text = std::string_view(start, static_cast<std::size_t>(q - start));
                p = q + 1;
                break;
            }
            // Line breaks inside quotes: leave them to pandas.
            if (std::memchr(text.data(), '\n', text.size())) return false;
            if (any_cr && std::memchr(text.data(), '\r', text.size())) return false;
            if (doubled) {
                std::string plain;
                plain.reserve(text.size());
                for (std::size_t k = 0; k < text.size(); ++k) {
                    plain.push_back(text[k]);
                    if (text[k] == '"') ++k;  // the second of a doubled pair
                }
                std::size_t off = unquoted_.size();
                unquoted_ += plain;
                text = std::string_view(reinterpret_cast<const char*>(off), plain.size());
                side = true;
            }
            // Characters after the closing quote are joined to the field by pandas; rare, so
            // leave them to it.
            if (p >= end) {
                term = Term::Eof;
                return true;
            }
            if (*p == ',') {
                ++p;
                term = Term::Comma;
                return true;
            }
            if (*p == '\n' || (*p == '\r' && p + 1 < end && p[1] == '\n')) {
                p += *p == '\n' ? 1 : 2;
                term = Term::Line;
                return true;
            }
            return false;
        }
        const char* start = p;
        while (p < end && *p != ',' && *p != '\n' && *p != '\r') ++p;
        text = std::string_view(start, static_cast<std::size_t>(p - start));
        if (p >= end) {
            term = Term::Eof;
        } else if (*p == ',') {
            ++p;
            term = Term::Comma;
        } else {
            p += *p == '\n' ? 1 : 2;
            term = Term::Line;
        }
        return true;
    };

    auto blank_line = [&](const char*& p) {
        const char* q = p;
        while (q < end && (*q == ' ' || *q == '\t')) ++q;
        if (q >= end) {
            p = q;
            return true;
        }
        if (*q == '\n' || *q == '\r') {
            p = q + (*q == '\n' ? 1 : 2);
            return true;
        }
        return false;
    };

    const char* p = begin;
    // Header: the first line that is not blank.
    while (p < end && blank_line(p)) {
    }
    if (p >= end) return false;  // no header: pandas' "no columns" error
    std::vector<std::string> header;
    while (true) {
        std::string_view text;
        bool side = false;
        Term term;
        if (!field(p, text, side, term)) return false;
        header.emplace_back(side ? std::string_view(unquoted_.data() +
                                                         reinterpret_cast<std::uintptr_t>(text.data()),
                                                     text.size())
                                 : text);
        if (term != Term::Comma) break;
    }
    if (!unquoted_.empty()) return false;  // doubled quotes in the header: leave it to pandas
    for (std::size_t w = 0; w < wanted.size(); ++w) {
        auto it = std::find(header.begin(), header.end(), wanted[w]);
        if (it != header.end()) {
            columns_[w].present = true;
            columns_[w].position = static_cast<std::size_t>(it - header.begin());
        }
    }
    // Field position -> wanted column, for the positions we keep.
    std::vector<int> keep(header.size(), -1);
    for (std::size_t w = 0; w < wanted.size(); ++w)
        if (columns_[w].present) keep[columns_[w].position] = static_cast<int>(w);

    std::size_t row = 0;
    while (p < end) {
        if (blank_line(p)) continue;
        std::size_t f = 0;
        while (true) {
            std::string_view text;
            bool side = false;
            Term term;
            if (!field(p, text, side, term)) return false;
            if (f >= header.size()) return false;  // a long line: pandas' own rules apply
            int w = keep[f];
            if (w >= 0) {
                std::string_view real =
                    side ? std::string_view(unquoted_.data() +
                                                reinterpret_cast<std::uintptr_t>(text.data()),
                                            text.size())
                         : text;
                Ref r{};
                if (is_default_missing_text(real)) {
                    r.flags = 1;
                } else {
                    if (may_read_as_number(real)) return false;
                    r.offset = side ? reinterpret_cast<std::uintptr_t>(text.data())
                                    : static_cast<std::uint64_t>(text.data() - begin);
                    r.length = static_cast<std::uint32_t>(text.size());
                    r.flags = side ? 2 : 0;
                }
                columns_[w].refs.push_back(r);
            }
            ++f;
            if (term != Term::Comma) break;
        }
        // A short line leaves the columns after its last field missing.
        for (std::size_t w = 0; w < columns_.size(); ++w) {
            if (columns_[w].present && columns_[w].refs.size() < row + 1) columns_[w].refs.push_back(Ref{0, 0, 1});
        }
        ++row;
    }
    rows_ = row;
    return true;
}

}  // namespace lt_performance
