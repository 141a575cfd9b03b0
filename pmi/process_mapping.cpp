#include "process_mapping.h"

#include "wire_limits.h"

namespace zul::pmi {

std::string process_mapping(const std::vector<int>& node_of_rank) {
  struct Triple {
    int first, count, per;
  };
  std::vector<Triple> triples;
  std::size_t r = 0;
  while (r < node_of_rank.size()) {
    const int node = node_of_rank[r];
    if (node < 0) return "";
    int per = 0;
    while (r < node_of_rank.size() && node_of_rank[r] == node) {
      ++per;
      ++r;
    }
    // A run on the node after the last one of the previous triple, of the same length,
    // extends that triple.
    if (!triples.empty()) {
      Triple& last = triples.back();
      if (last.per == per && last.first + last.count == node) {
        ++last.count;
        continue;
      }
    }
    triples.push_back({node, 1, per});
  }
  if (triples.empty()) return "";
  std::string value = "(vector";
  for (const Triple& t : triples) {
    value += ",(" + std::to_string(t.first) + "," + std::to_string(t.count) + "," +
             std::to_string(t.per) + ")";
  }
  value += ")";
  if (value.size() > kLongestValue) return "";
  return value;
}

}  // namespace zul::pmi
