// A node list as talvex_post_order_nodes returns it, one line per node:
// "op#N TYPE: TEXT", where TEXT is what the node holds itself, its children
// named by their op#. Each line is written from the node's own fields, so
// the listing grows with the list, never with what a node's subtree prints.
#ifndef TALVEXC_NODE_LIST_H_
#define TALVEXC_NODE_LIST_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "output.h"
#include "tvm_ffi_rt/host.h"

namespace talvexc {

struct NodeLine {
  std::string op;    // "op#N"
  std::string type;  // the node's type key
  // A leaf (a node that holds no node, and little else) as the host prints
  // it; any other node as its fields, "name=value, ...", spans left out.
  std::string text;
  std::vector<int64_t> children;  // the nodes its text names, in that order
};

class NodeList {
 public:
  explicit NodeList(const ffi_host::Any& nodes);
  ~NodeList();
  NodeList(const NodeList&) = delete;
  NodeList& operator=(const NodeList&) = delete;

  int64_t size() const;
  NodeLine Line(int64_t n);
  // A line for a value that is not one of the nodes (op "result"): its
  // text as a node's field would print it, the nodes it holds by op#.
  NodeLine ValueLine(const ffi_host::Any& value);

  struct State;  // what the lines share: the numbering, the types' fields

 private:
  std::unique_ptr<State> state_;
};

// The objects under a value (itself and what its fields, elements and
// entries hold): how many there are, and how many the host's text of it
// holds, which prints an object once per occurrence. Counted in one walk
// of the distinct objects; occurrences past `cap` count as `cap`.
struct ObjectCount {
  uint64_t distinct = 0;
  uint64_t occurrences = 0;
  uint64_t containers = 0;  // the distinct arrays, maps and shapes among them
};
ObjectCount CountObjects(const ffi_host::Any& value, uint64_t cap);

// A node's line as post-order prints it: "op#N TYPE: TEXT" and a line feed.
std::string LineText(const NodeLine& line);
// The lines "op#N TYPE: TEXT" on stdout.
void PrintNodeLines(const ffi_host::Any& nodes);
// [{"op": "op#N", "type": TYPE, "text": TEXT, "children": ["op#M", ...]}, ...]
Json NodeListJson(const ffi_host::Any& nodes);

}  // namespace talvexc

#endif  // TALVEXC_NODE_LIST_H_
