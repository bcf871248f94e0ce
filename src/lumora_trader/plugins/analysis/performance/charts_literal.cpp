#include "charts_literal.hpp"

#include "charts.hpp"

#include <optional>

#include "charts_text.hpp"
#include "lt/host.hpp"
#include "statistics_literal.hpp"

namespace lt_performance {

namespace {

using literal::host_literal_eval;

// The tree a decode parses into. Each thread keeps one so that decoding a column allocates only
// while it grows; building the host objects of a parsed tree can run host code (on 3.11 a cycle
// collection inside any allocation runs finalisers), and a finaliser that decodes a cell of its
// own on the same thread would re-parse the tree the outer walk still reads. The lease marks the
// kept tree as taken; a decode that finds it taken parses into a tree of its own.
class TreeLease {
public:
    TreeLease() {
        if (!kept_.busy) {
            kept_.busy = true;
            tree_ = &kept_.tree;
        } else {
            own_.emplace();
            tree_ = &*own_;
        }
    }
    ~TreeLease() {
        if (tree_ == &kept_.tree) kept_.busy = false;
    }
    TreeLease(const TreeLease&) = delete;
    TreeLease& operator=(const TreeLease&) = delete;
    literal::Tree& operator*() const { return *tree_; }

private:
    struct Kept {
        literal::Tree tree;
        bool busy = false;
    };
    static thread_local Kept kept_;
    literal::Tree* tree_ = nullptr;
    std::optional<literal::Tree> own_;
};
thread_local TreeLease::Kept TreeLease::kept_;

// The value of a literal text when the native reader is certain of it.
std::optional<py::object> native_literal(std::string_view text) {
    TreeLease lease;
    literal::Tree& tree = *lease;
    if (!tree.parse(text)) return std::nullopt;
    return tree.to_host(tree.root());
}

}  // namespace

std::string text_of(py::handle value) {
    return lt::utf8(PyUnicode_Check(value.ptr()) ? py::reinterpret_borrow<py::str>(value) : py::str(value));
}

py::object decode_literal_text(std::string_view text) {
    if (auto v = native_literal(text)) return *v;
    return host_literal_eval(lt::str_from_utf8(text));
}

py::object decode_literal(py::handle cell) {
    if (auto s = lt::utf8_view(cell)) {
        if (auto v = native_literal(*s)) return *v;
    }
    return host_literal_eval(cell);
}

py::object string_to_numbers_value(py::handle x) {
    py::str text = PyUnicode_Check(x.ptr()) ? py::reinterpret_borrow<py::str>(x) : py::str(x);
    std::optional<std::string_view> s = lt::utf8_view(text);
    if (!s) {
        // Lone surrogates: the same rule on the carried bytes; the host parses (and refuses).
        const std::string bytes = lt::utf8(text);
        std::string replaced;
        if (!text::replace_bare_nan(bytes, replaced)) return host_literal_eval(text);
        return host_literal_eval(lt::str_from_utf8(replaced));
    }
    std::string replaced;
    if (!text::replace_bare_nan(*s, replaced)) {
        if (auto v = native_literal(*s)) return *v;
        return host_literal_eval(text);
    }
    if (auto v = native_literal(replaced)) return *v;
    return host_literal_eval(lt::str_from_utf8(replaced));
}

}  // namespace lt_performance
