/*
 * Turns a parsed cell tree into the matching host objects by recursing over its nodes: lists entry
 * by entry, mappings key and value pair by pair, and scalars directly. Text the native reader
 * leaves aside goes to the host module's literal_eval instead.
 */
#include "statistics_literal.hpp"

#include "lt/host.hpp"
#include "performance_setup.hpp"

namespace lt_performance::literal {

py::object to_host(const NodeTree& tree, const Node& n) {
    switch (n.kind) {
        case Kind::None:
            return py::none();
        case Kind::Bool:
            return py::bool_(n.i != 0);
        case Kind::Int:
            return py::int_(n.i);
        case Kind::Float:
            return py::float_(n.d);
        case Kind::Str:
            return py::str(n.s.data(), n.s.size());
        case Kind::List: {
            py::list out(n.count);
            for (std::uint32_t k = 0; k < n.count; ++k) out[k] = to_host(tree, tree.entry(n, k));
            return out;
        }
        case Kind::Dict: {
            py::dict out;
            for (std::uint32_t k = 0; k < n.count; ++k)
                out[to_host(tree, tree.key(n, k))] = to_host(tree, tree.value(n, k));
            return out;
        }
    }
    // Reached only for a kind outside the seven handled above, which then reads as None.
    return py::none();
}

py::object host_literal_eval(py::handle value) {
    return lt::module_attr(kModule, "literal_eval")(value);
}

}  // namespace lt_performance::literal
