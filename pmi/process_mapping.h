// The value served for the key PMI_process_mapping, from which MPICH learns which ranks
// share a node (and so talk through shared memory).
#pragma once

#include <string>
#include <vector>

namespace zul::pmi {

// node_of_rank[r] is the node index of rank r. The value is "(vector,(first,count,per),...)":
// each triple says that `count` nodes starting at node `first` hold `per` consecutive ranks
// each, the triples following each other in rank order. Block placement of 16 ranks over 4
// nodes is "(vector,(0,4,4))". Returns "" (do not serve the key) when there are no ranks, a
// node index is negative, or the value would be longer than a value may be.
std::string process_mapping(const std::vector<int>& node_of_rank);

}  // namespace zul::pmi
