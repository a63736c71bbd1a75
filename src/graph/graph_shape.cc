/*
 * Draws a graph's shape as plain text boxes or as Mermaid source, walking nodes and edges in their
 * stored order. The start and end are not in the node list, so both drawings add them: the start
 * regardless, the end only when some edge leads there.
 */
#include "graph/graph_shape.h"

#include <algorithm>

namespace orvane::graph {
namespace {

void AppendBox(std::string& out, const std::string& name) {
  // Two extra dashes cover the blanks around the name: "plan" gives "+------+" over "| plan |".
  // The width counts bytes, so it fits single-byte characters.
  std::string rule = "+" + std::string(name.size() + 2, '-') + "+\n";
  out += rule;
  out += "| " + name + " |\n";
  out += rule;
}

bool HasEnd(const GraphShape& shape) {
  return std::any_of(shape.edges.begin(), shape.edges.end(),
                     [](const EdgeShape& e) { return e.to == kEnd; });
}

}  // namespace

std::string DrawAscii(const GraphShape& shape) {
  std::vector<std::string> boxes{kStart};
  boxes.insert(boxes.end(), shape.nodes.begin(), shape.nodes.end());
  if (HasEnd(shape)) boxes.push_back(kEnd);
  std::string out;
  for (const auto& name : boxes) {
    AppendBox(out, name);
    bool first = true;
    for (const auto& e : shape.edges) {
      if (e.from != name) continue;
      // Only the first outgoing edge picks the connector under the box; later edges add just their
      // own arrow line.
      if (first) out += e.conditional ? "  :\n" : "  |\n";
      first = false;
      out += e.conditional ? "  +..> " : "  +--> ";
      out += e.to;
      if (e.label) out += "  [" + *e.label + "]";
      out += "\n";
    }
  }
  return out;
}

std::string DrawMermaid(const GraphShape& shape) {
  std::string out =
      "---\nconfig:\n  flowchart:\n    curve: linear\n---\ngraph TD;\n"
      "\t__start__([<p>__start__</p>]):::first\n";
  for (const auto& n : shape.nodes) out += "\t" + n + "(" + n + ")\n";
  if (HasEnd(shape)) out += "\t__end__([<p>__end__</p>]):::last\n";
  for (const auto& e : shape.edges) {
    if (e.conditional) {
      // Compile sets a label only for mapped outcomes; a branch without a mapping has unlabelled
      // edges, drawn as bare dotted arrows.
      if (e.label)
        out += "\t" + e.from + " -. &nbsp;" + *e.label + "&nbsp; .-> " + e.to + ";\n";
      else
        out += "\t" + e.from + " -.-> " + e.to + ";\n";
    } else {
      out += "\t" + e.from + " --> " + e.to + ";\n";
    }
  }
  out +=
      "\tclassDef default fill:#f2f0ff,line-height:1.2\n"
      "\tclassDef first fill-opacity:0\n"
      "\tclassDef last fill:#bfb6fc\n";
  return out;
}

}  // namespace orvane::graph
