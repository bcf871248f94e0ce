// Host side of the native literal reader: the host objects a parsed cell stands for, and the
// host's own parser for what the native reader leaves to it.
#pragma once
#include <pybind11/pybind11.h>

#include "statistics_literal_tree.hpp"

namespace lt_performance::literal {
namespace py = pybind11;

// The host object a node of a parsed tree stands for (a list, a dict, a str, ...).
py::object to_host(const NodeTree& tree, const Node& n);

// A parsed cell that also builds its host objects.
class Tree : public NodeTree {
public:
    py::object to_host(const Node& n) const { return literal::to_host(*this, n); }
};

// The host's safe literal parser on a text (raises the host's error).
py::object host_literal_eval(py::handle value);

}  // namespace lt_performance::literal
