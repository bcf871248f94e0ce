#include "statistics_reader.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define LT_READER_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define LT_READER_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define LT_READER_POISON(p, n) ((void)(p), (void)(n))
#define LT_READER_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

#include "statistics_pool.hpp"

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


using Ref = ResultFile::Ref;

enum class Term { Comma, Line, Eof };

// Where a field's text lies: in the file, or (quoted with doubled quotes) unescaped in `side`.
struct Field {
    std::size_t offset = 0;
    std::size_t length = 0;
    bool unquoted = false;
};

// One field at p. Returns false when pandas' reading is not certain to match. On success `p` is
// just past the field and `term` tells what ended it.
bool read_field(const char* begin, const char* end, const char*& p, std::string& side, Field& f,
                Term& term) {
    f.unquoted = false;
    if (p < end && *p == '"') {
        const char* start = ++p;
        bool doubled = false;
        const char* close = nullptr;
        while (true) {
            const void* qv = std::memchr(p, '"', static_cast<std::size_t>(end - p));
            if (!qv) return false;  // unterminated quote: pandas' error
            const char* q = static_cast<const char*>(qv);
            if (q + 1 < end && q[1] == '"') {
                doubled = true;
                p = q + 2;
                continue;
            }
            close = q;
            p = q + 1;
            break;
        }
        const auto length = static_cast<std::size_t>(close - start);
        // Line breaks inside quotes: leave them to pandas.
        if (std::memchr(start, '\n', length) || std::memchr(start, '\r', length)) return false;
        if (doubled) {
            f.offset = side.size();
            for (const char* c = start; c < close; ++c) {
                side.push_back(*c);
                if (*c == '"') ++c;  // the second of a doubled pair
            }
            f.length = side.size() - f.offset;
            f.unquoted = true;
        } else {
            f.offset = static_cast<std::size_t>(start - begin);
            f.length = length;
        }
        // Characters after the closing quote are joined to the field by pandas; rare, so leave
        // them to it.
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
    f.offset = static_cast<std::size_t>(start - begin);
    f.length = static_cast<std::size_t>(p - start);
    if (p >= end) {
        term = Term::Eof;
    } else if (*p == ',') {
        ++p;
        term = Term::Comma;
    } else if (*p == '\n') {
        ++p;
        term = Term::Line;
    } else if (p + 1 < end && p[1] == '\n') {
        p += 2;
        term = Term::Line;
    } else {
        return false;  // a lone carriage return ends a line for pandas: leave it to it
    }
    return true;
}

// A line of blanks only (or nothing): skipped, as pandas skips it.
bool skip_blank_line(const char*& p, const char* end) {
    const char* q = p;
    while (q < end && (*q == ' ' || *q == '\t')) ++q;
    if (q >= end) {
        p = q;
        return true;
    }
    if (*q == '\n') {
        p = q + 1;
        return true;
    }
    if (*q == '\r' && q + 1 < end && q[1] == '\n') {
        p = q + 2;
        return true;
    }
    // A lone carriage return is no blank line here: the line goes on to a field, which declines.
    return false;
}

// Bytes pandas reads in ways not worth copying here: text beyond ASCII (a byte-order mark, other
// encodings), NUL bytes and carriage returns not followed by a line feed. `end` bounds the check,
// `file_end` the look past a final carriage return.
bool plain_bytes(const char* p, const char* end, const char* file_end) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
    auto has_zero_byte = [](std::uint64_t v) { return ((v - kOnes) & ~v & kHighs) != 0; };
    auto byte_ok = [&](const char* c) {
        const auto u = static_cast<unsigned char>(*c);
        if (u == 0 || u >= 0x80) return false;
        return u != '\r' || (c + 1 < file_end && c[1] == '\n');
    };
    const char* q = p;
    for (; q + 8 <= end; q += 8) {
        std::uint64_t w;
        std::memcpy(&w, q, 8);
        if (w & kHighs) return false;
        // A NUL or a carriage return somewhere in the word: look at it byte by byte.
        if (has_zero_byte(w) || has_zero_byte(w ^ (kOnes * '\r')))
            for (int k = 0; k < 8; ++k)
                if (!byte_ok(q + k)) return false;
    }
    for (; q < end; ++q)
        if (!byte_ok(q)) return false;
    return true;
}

// The rows of one chunk: those that start in [from, to).
struct Chunk {
    const char* from = nullptr;
    const char* to = nullptr;
    bool ok = false;
    const char* stopped = nullptr;  // where the last row read ended
    std::size_t rows = 0;
    std::vector<std::vector<Ref>> refs;  // per wanted column (present ones)
    std::string side;
};

struct Layout {
    const char* begin;
    const char* end;
    std::size_t fields;              // header fields
    std::vector<int> keep;           // field position -> wanted column, or -1
    std::vector<char> present;       // per wanted column
    std::size_t line_guess;          // bytes per line to expect
};

void read_chunk(const Layout& L, Chunk& ch) {
    ch.ok = false;
    if (!plain_bytes(ch.from, ch.to, L.end)) return;
    ch.refs.assign(L.present.size(), {});
    {
        // Room for rows of about the size of the header's line; more grows as needed.
        const auto guess = static_cast<std::size_t>(ch.to - ch.from) / L.line_guess + 16;
        for (std::size_t w = 0; w < ch.refs.size(); ++w)
            if (L.present[w]) ch.refs[w].reserve(guess);
    }
    const char* p = ch.from;
    std::size_t row = 0;
    while (p < ch.to) {
        if (skip_blank_line(p, L.end)) continue;
        std::size_t f = 0;
        while (true) {
            Field fd;
            Term term;
            if (!read_field(L.begin, L.end, p, ch.side, fd, term)) return;
            if (f >= L.fields) return;  // a long line: pandas' own rules apply
            const int w = L.keep[f];
            if (w >= 0) {
                const std::string_view text(fd.unquoted ? ch.side.data() + fd.offset
                                                        : L.begin + fd.offset,
                                            fd.length);
                Ref r;
                if (!is_default_missing_text(text)) {
                    if (may_read_as_number(text)) return;
                    r.offset = fd.offset;
                    r.length = fd.length;
                    r.missing = 0;
                    r.unquoted = fd.unquoted ? 1 : 0;
                }
                ch.refs[static_cast<std::size_t>(w)].push_back(r);
            }
            ++f;
            if (term != Term::Comma) break;
        }
        // A short line leaves the columns after its last field missing.
        for (std::size_t w = 0; w < ch.refs.size(); ++w)
            if (L.present[w] && ch.refs[w].size() < row + 1) ch.refs[w].push_back(Ref{});
        ++row;
    }
    ch.rows = row;
    ch.stopped = p;
    ch.ok = true;
}

// Chunk starts: the data's start, then the first line start at or after each multiple of
// `chunk_bytes`.
std::vector<const char*> chunk_starts(const char* data, const char* end, std::size_t chunk_bytes) {
    std::vector<const char*> starts{data};
    const auto size = static_cast<std::size_t>(end - data);
    for (std::size_t at = chunk_bytes; at < size; at += chunk_bytes) {
        const char* nominal = data + at;
        if (nominal <= starts.back()) continue;
        const void* nl = std::memchr(nominal - 1, '\n', static_cast<std::size_t>(end - (nominal - 1)));
        if (!nl) break;
        const char* start = static_cast<const char*>(nl) + 1;
        if (start >= end) break;
        if (start > starts.back()) starts.push_back(start);
    }
    return starts;
}

}  // namespace

bool is_default_missing_text(std::string_view text) {
    if (text.size() > 8) return false;
    for (auto m : kMissingTexts)
        if (m == text) return true;
    return false;
}

namespace {

// Bytes past the end of the owned copy: no load may reach them, and under the address sanitizer
// they are marked unreadable so that one that does is reported.
constexpr std::size_t kPadding = 8;

// Pieces the file is read in, each on one thread: large enough that a read costs next to nothing
// to start, small enough that every thread gets several.
constexpr std::size_t kReadPiece = std::size_t{4} << 20;

// Fresh memory of our own for `length` bytes (anonymous, not the file), or nullptr.
char* allocate_bytes(std::size_t length) {
    void* p = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : static_cast<char*>(p);
}

// The same file, unchanged: a rewrite, a truncation or an append since `a` shows in one of these.
bool unchanged(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// Reads [offset, offset + length) of the file into `out`; false when the file ends sooner or the
// read fails.
bool read_exactly(int fd, char* out, std::size_t length, std::size_t offset) {
    while (length > 0) {
        const ssize_t n = pread(fd, out, length, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        out += n;
        length -= static_cast<std::size_t>(n);
        offset += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

void ReleaseFileBytes::operator()(char* p) const {
    // Giving back the pages of a large copy takes a while on one thread; its pieces are given
    // back side by side first, so only the empty mapping is left to remove.
    try {
        const std::size_t pieces = length / kReadPiece;
        run_parallel(pieces, [&](std::size_t i) {
            const std::size_t end = i + 1 < pieces ? (i + 1) * kReadPiece : length;
            madvise(p + i * kReadPiece, end - i * kReadPiece, MADV_DONTNEED);
        });
    } catch (...) {
        // No threads to be had: the removal below gives the pages back all the same.
    }
    munmap(p, length);
}

ResultFile::~ResultFile() {
    if (bytes_) LT_READER_UNPOISON(bytes_.get() + size_, kPadding);
}

std::unique_ptr<ResultFile> ResultFile::open(const std::string& path,
                                             const std::vector<std::string>& wanted,
                                             std::size_t chunk_bytes) {
    // The host refuses a path with a NUL character; cut at the NUL it would name another file.
    if (path.find('\0') != std::string::npos) return nullptr;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct FdCloser {
        int fd;
        ~FdCloser() { ::close(fd); }
    } closer{fd};
    struct stat before;
    if (fstat(fd, &before) != 0 || !S_ISREG(before.st_mode) || before.st_size <= 0) return nullptr;
    const auto size = static_cast<std::size_t>(before.st_size);

    // The bytes are copied into memory of our own: another process may truncate or rewrite the
    // file at any moment (a restarted run writing the same path), and nothing it does may reach
    // the bytes indexed here.
    std::unique_ptr<ResultFile> file(new ResultFile());
    char* bytes = allocate_bytes(size + kPadding);
    if (!bytes) return nullptr;  // pandas then reads it, or reports the shortage itself
    file->bytes_ = std::unique_ptr<char, ReleaseFileBytes>(bytes, ReleaseFileBytes{size + kPadding});
    LT_READER_POISON(file->bytes_.get() + size, kPadding);  // fresh memory: zeros already
    file->size_ = size;

    std::atomic<bool> whole{true};
    const std::size_t pieces = (size + kReadPiece - 1) / kReadPiece;
    run_parallel(pieces, [&](std::size_t i) {
        const std::size_t from = i * kReadPiece;
        const std::size_t length = std::min(kReadPiece, size - from);
        if (!read_exactly(fd, file->bytes_.get() + from, length, from)) whole = false;
    });
    // A file that changed while it was read is declined as a whole: its pieces were read side by
    // side, so bytes from before and after the change may sit next to each other and no prefix
    // of them is known to be one version of the file. pandas then reads the file as it stands.
    struct stat after;
    if (!whole || fstat(fd, &after) != 0 || !unchanged(before, after)) return nullptr;

    if (!file->index(wanted, chunk_bytes)) return nullptr;
    return file;
}

bool ResultFile::index(const std::vector<std::string>& wanted, std::size_t chunk_bytes) {
    const char* const begin = bytes_.get();
    const char* const end = begin + size_;

    // Header: the first line that is not blank.
    const char* p = begin;
    while (p < end && skip_blank_line(p, end)) {
    }
    if (p >= end) return false;  // no header: pandas' "no columns" error
    std::vector<std::string> header;
    {
        std::string side;
        while (true) {
            Field fd;
            Term term;
            if (!read_field(begin, end, p, side, fd, term)) return false;
            // Doubled quotes in the header: leave it to pandas.
            if (fd.unquoted) return false;
            header.emplace_back(begin + fd.offset, fd.length);
            if (term != Term::Comma) break;
        }
        if (!plain_bytes(begin, p, end)) return false;
    }
    Layout L{begin, end, header.size(), std::vector<int>(header.size(), -1),
             std::vector<char>(wanted.size(), 0), 64};
    {
        // The first data line's length, as a guess at every line's.
        const void* nl = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
        if (nl) L.line_guess = std::max<std::size_t>(16, static_cast<std::size_t>(static_cast<const char*>(nl) - p) + 1);
    }
    columns_.assign(wanted.size(), Column{});
    for (std::size_t w = 0; w < wanted.size(); ++w) {
        auto it = std::find(header.begin(), header.end(), wanted[w]);
        if (it == header.end()) continue;
        columns_[w].present = true;
        columns_[w].position = static_cast<std::size_t>(it - header.begin());
        L.present[w] = 1;
    }
    for (std::size_t w = 0; w < wanted.size(); ++w)
        if (columns_[w].present) L.keep[columns_[w].position] = static_cast<int>(w);

    if (chunk_bytes == 0) {
        // Small enough that a chunk is still in the processor's cache when its bytes are checked
        // and then parsed, large enough that starting one costs next to nothing.
        chunk_bytes = std::size_t{256} << 10;
    }
    const std::vector<const char*> starts = chunk_starts(p, end, chunk_bytes);
    std::vector<Chunk> chunks(starts.size());
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        chunks[i].from = starts[i];
        chunks[i].to = i + 1 < starts.size() ? starts[i + 1] : end;
    }
    run_parallel(chunks.size(), [&](std::size_t i) { read_chunk(L, chunks[i]); });

    // Each chunk's last row must end where the next chunk starts; otherwise a row crossed the
    // cut, which only a line break inside quotes can do (and that is declined anyway).
    std::size_t total = 0;
    for (const Chunk& ch : chunks) {
        if (!ch.ok || ch.stopped != ch.to) return false;
        total += ch.rows;
    }
    // Merge in row order.
    std::vector<std::size_t> first_row(chunks.size(), 0), side_base(chunks.size(), 0);
    for (std::size_t i = 1; i < chunks.size(); ++i) {
        first_row[i] = first_row[i - 1] + chunks[i - 1].rows;
        side_base[i] = side_base[i - 1] + chunks[i - 1].side.size();
    }
    for (const Chunk& ch : chunks) unquoted_ += ch.side;
    for (std::size_t w = 0; w < columns_.size(); ++w)
        if (columns_[w].present) columns_[w].refs.resize(total);
    run_parallel(chunks.size(), [&](std::size_t i) {
        Chunk& ch = chunks[i];
        for (std::size_t w = 0; w < columns_.size(); ++w) {
            if (!columns_[w].present) continue;
            Ref* out = columns_[w].refs.data() + first_row[i];
            for (const Ref& r : ch.refs[w]) {
                *out = r;
                if (r.unquoted) out->offset += side_base[i];
                ++out;
            }
            std::vector<Ref>().swap(ch.refs[w]);  // copied: the memory goes back at once
        }
    });
    rows_ = total;
    return true;
}

}  // namespace lt_performance
