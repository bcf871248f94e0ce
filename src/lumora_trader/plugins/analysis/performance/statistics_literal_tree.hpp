// Native reading of the literal texts found in result-file cells, into a plain tree.
//
// Covers the forms the engine writes (lists and mappings of numbers, plain quoted texts, None,
// True, False) and answers "not sure" for everything else, so the caller hands that cell to the
// host's own safe literal parser: whatever the host accepts or refuses, and with which message,
// then stays the host's.
#pragma once
#include <cstdint>
#include <string_view>
#include <vector>

namespace lt_performance::literal {

enum class Kind : std::uint8_t { None, Bool, Int, Float, Str, List, Dict };

struct Node {
    Kind kind = Kind::None;
    std::int64_t i = 0;      // Int, Bool (0 or 1)
    double d = 0.0;          // Float
    std::string_view s;      // Str: the characters between the quotes (no escapes occur)
    std::uint32_t first = 0; // List, Dict: first index into the tree's kids (Dict: key, value pairs)
    std::uint32_t count = 0; // List: entries; Dict: pairs
};

// A parsed cell. Reused across cells so that decoding a column allocates only while it grows.
class NodeTree {
public:
    // Parses `text` as one whole literal. Returns false when the text is not certainly in the
    // covered forms; the tree is then unusable and the caller asks the host.
    bool parse(std::string_view text);

    const Node& root() const { return nodes_[root_]; }
    // Entry `k` of a list node (k < count).
    const Node& entry(const Node& list, std::uint32_t k) const { return nodes_[kids_[list.first + k]]; }
    const Node& key(const Node& dict, std::uint32_t k) const { return nodes_[kids_[dict.first + 2 * k]]; }
    const Node& value(const Node& dict, std::uint32_t k) const {
        return nodes_[kids_[dict.first + 2 * k + 1]];
    }

private:
    bool value(std::uint32_t& out);
    bool number(std::uint32_t& out);
    bool container(char open, std::uint32_t& out);
    void skip_blanks();

    std::vector<Node> nodes_;
    std::vector<std::uint32_t> kids_;
    std::vector<std::uint32_t> stack_;
    std::uint32_t root_ = 0;
    const char* p_ = nullptr;
    const char* end_ = nullptr;
    int depth_ = 0;
};

// A list of lists of numbers or None ("[[1.5, None], [2]]"), the shape of the per-security
// cells, read without building a tree. `values` gets the entries gateway by gateway (NaN for
// None), `counts` the number of entries of each gateway. False when the text is not plainly of
// that shape; the caller then takes the general way.
bool read_number_matrix(std::string_view text, std::vector<double>& values,
                        std::vector<std::uint32_t>& counts);

}  // namespace lt_performance::literal
