// The structure of a compiled graph, for drawing.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace orvane::graph {

inline constexpr const char* kStart = "__start__";
inline constexpr const char* kEnd = "__end__";

struct EdgeShape {
  std::string from;
  std::string to;
  // The routing outcome that leads here, for conditional edges.
  std::optional<std::string> label;
  bool conditional = false;
};

struct GraphShape {
  std::vector<std::string> nodes;  // in the order they were added
  std::vector<EdgeShape> edges;    // from kStart to the entry, then as added
};

// A box-and-arrow text drawing: one box per step in order, each followed
// by its outgoing edges (solid for plain, dotted with the outcome for
// conditional ones).
std::string DrawAscii(const GraphShape& shape);
// The graph as Mermaid flowchart text.
std::string DrawMermaid(const GraphShape& shape);

}  // namespace orvane::graph
