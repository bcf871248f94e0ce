// The result-file reader: the same cells, or the same refusal, whatever the chunking.
#include <doctest/doctest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "statistics_reader.hpp"

using lt_performance::ResultFile;

namespace {

const std::vector<std::string> kWanted = {"datetime", "strategy_portfolio_value", "close", "action"};

struct TempFile {
    std::string path;
    explicit TempFile(const std::string& text) {
        char name[] = "/tmp/lt-reader-XXXXXX";
        const int fd = mkstemp(name);
        REQUIRE(fd >= 0);
        REQUIRE(write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()));
        close(fd);
        path = name;
    }
    ~TempFile() { unlink(path.c_str()); }
};

// Every cell of every wanted column, "-" for a missing column and "~" for a missing cell.
std::string dump(const ResultFile* f) {
    if (!f) return "declined";
    std::string out = std::to_string(f->rows()) + " rows\n";
    for (std::size_t c = 0; c < kWanted.size(); ++c) {
        if (!f->has(c)) {
            out += "-\n";
            continue;
        }
        for (std::size_t r = 0; r < f->rows(); ++r) {
            const ResultFile::Cell cell = f->cell(c, r);
            out += cell.missing ? std::string("~") : "[" + std::string(cell.text) + "]";
            out += ' ';
        }
        out += '\n';
    }
    return out;
}

// The reading with the rows cut at every possible size equals the reading in one piece.
std::string same_for_every_chunking(const std::string& text) {
    TempFile file(text);
    const std::string whole = dump(ResultFile::open(file.path, kWanted, text.size() + 1).get());
    for (std::size_t chunk = 1; chunk <= text.size(); ++chunk) {
        CAPTURE(chunk);
        REQUIRE(dump(ResultFile::open(file.path, kWanted, chunk).get()) == whole);
    }
    CHECK(dump(ResultFile::open(file.path, kWanted).get()) == whole);
    return whole;
}

const std::string kHeader = "datetime,strategy_portfolio_value,close,action\n";

}  // namespace

TEST_CASE("cells are the same whatever the chunking") {
    const std::string text =
        "\n  \n" + kHeader +
        "\"['2023-01-02 10:00:00']\",[1],\"[[1.0, None]]\",\"['', '']\"\n"
        "\r\n"
        "\"['2023-01-02 11:00:00']\",[2],\"[[2.0, 3.5]]\",\"['{\"\"sec\"\": 1}|', '']\"\r\n"
        "\n \t\n"
        "NA,,\"[[3.0, 4.0]]\"\n"                // missing texts and a short line
        "\"['2023-01-02 12:00:00']\",\"[3]\",\"\",\"['x|', '']\"";  // no final line end
    const std::string whole = same_for_every_chunking(text);
    CHECK(whole ==
          "4 rows\n"
          "[['2023-01-02 10:00:00']] [['2023-01-02 11:00:00']] ~ [['2023-01-02 12:00:00']] \n"
          "[[1]] [[2]] ~ [[3]] \n"
          "[[[1.0, None]]] [[[2.0, 3.5]]] [[[3.0, 4.0]]] ~ \n"
          "[['', '']] [['{\"sec\": 1}|', '']] ~ [['x|', '']] \n");
}

TEST_CASE("a cell longer than any chunk") {
    const std::string long_cell(5000, 'x');
    const std::string text = kHeader + "\"['2023-01-02 10:00:00']\",[1],\"" + long_cell + "\",a\n" +
                             "\"['2023-01-02 11:00:00']\",[2],\"" + long_cell + "\"\"q\"\"\",b\n";
    TempFile file(text);
    const std::string whole = dump(ResultFile::open(file.path, kWanted, text.size() + 1).get());
    for (std::size_t chunk : {1u, 7u, 64u, 4999u, 5050u, 5100u, 9000u}) {
        CAPTURE(chunk);
        CHECK(dump(ResultFile::open(file.path, kWanted, chunk).get()) == whole);
    }
    auto f = ResultFile::open(file.path, kWanted, 3);
    REQUIRE(f);
    CHECK(f->cell(2, 1).text == long_cell + "\"q\"");
    CHECK(f->cell(3, 1).text == "b");
}

TEST_CASE("files left to pandas are left to it whatever the chunking") {
    const std::string row = "\"['2023-01-02 10:00:00']\",[1],\"[[1.0]]\",\"['']\"\n";
    const std::vector<std::string> texts = {
        kHeader + row + "\"['a\nb']\",[1],\"[[1.0]]\",\"['']\"\n" + row,  // line break in quotes
        kHeader + row + "\"['a\r\nb']\",[1],\"[[1.0]]\",\"['']\"\n" + row,
        kHeader + row + "\"['2023']\",\x0c" "1000,\"[[1.0]]\",\"['']\"\n",  // pandas reads a number
        kHeader + row + "\"['2023']\",\"1000\x0b\",\"[[1.0]]\",\"['']\"\n",
        kHeader + row + "a,b,c,d,e\n" + row,                                 // a long line
        kHeader + row + "\"['caf\xc3\xa9']\",[1],\"[[1.0]]\",\"['']\"\n",   // beyond ASCII
        kHeader + row + "a,b\rc,d\n",                                        // a lone carriage return
        kHeader + row + "\"['unterminated,[1],x,y\n" + row,
        kHeader + row + "\"a\"b,[1],x,y\n",                                  // text after a quote
        std::string("datetime,strategy_portfolio_value,close,\"ac\"\"tion\"\n") + row,  // doubled quote in header
        std::string(kHeader) + row + std::string("a,\0,c,d\n", 8),          // NUL byte
    };
    for (const std::string& text : texts) {
        CAPTURE(text);
        CHECK(same_for_every_chunking(text) == "declined");
    }
}

TEST_CASE("a path with a NUL character is not cut short") {
    TempFile file(kHeader + "a,[1],x,y\n");
    CHECK(ResultFile::open(file.path, kWanted));
    CHECK_FALSE(ResultFile::open(file.path + std::string("\0x", 2), kWanted));
}

TEST_CASE("a lone carriage return ending the header is declined without a look past the file") {
    // Sizes of 7 modulo 8 put the byte after the carriage return inside the last 8-byte word the
    // byte check loads; under the address sanitizer that byte is reported when read.
    for (const std::string text : {"dtime,\r", "datetime,close\r", "datetime,close,actions\r",
                                   "datetime\r", "a\r"}) {
        CAPTURE(text);
        TempFile file(text);
        CHECK_FALSE(ResultFile::open(file.path, kWanted));
        CHECK_FALSE(ResultFile::open(file.path, kWanted, 1));
    }
}
