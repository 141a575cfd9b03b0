// Host lists, Slurm node lists and the block placement of task numbers.
#include "placement.h"

#include <climits>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.h"

namespace zul::launcher {
namespace {

using Hosts = std::vector<std::string>;

TEST(Placement, HostFileTakesTheFirstWordOfEveryLine) {
  EXPECT_EQ(parse_host_file("a\n  b  pool1\n# c\n\nd # e\n\tf\r\n#\n"), (Hosts{"a", "b", "d", "f"}));
  EXPECT_EQ(parse_host_file(""), Hosts{});
  EXPECT_EQ(parse_host_file("last-without-newline"), Hosts{"last-without-newline"});
}

TEST(Placement, NodeListsExpand) {
  struct Case {
    const char* list;
    Hosts hosts;
  };
  const Case cases[] = {
      {"node1", {"node1"}},
      {"node[1-3]", {"node1", "node2", "node3"}},
      {"n[07-10],login", {"n07", "n08", "n09", "n10", "login"}},
      {"a[1,3-4],b[2]", {"a1", "a3", "a4", "b2"}},
      {"x[001-002]", {"x001", "x002"}},
  };
  for (const Case& c : cases) {
    Hosts got;
    std::string error;
    EXPECT_TRUE(expand_node_list(c.list, got, error)) << c.list << ": " << error;
    EXPECT_EQ(got, c.hosts) << c.list;
  }
  for (const char* bad : {"", "n[1-", "n[3-1]", "n[a]", "n[1]x", "a,,b", "n[[1]]", "n[1-99999999]"}) {
    Hosts got;
    std::string error;
    EXPECT_FALSE(expand_node_list(bad, got, error)) << bad;
    EXPECT_FALSE(error.empty()) << bad;
  }
}

struct PlaceCase {
  const char* name;
  int procs, nodes, tpn;
  const char* hostfile_text;  // null: no host file
  const char* slurm;          // null: outside an allocation
  bool ok;
  EngineKind engine;
  std::vector<std::pair<std::string, std::vector<int>>> plan;
};

TEST(Placement, BlocksByNode) {
  const PlaceCase cases[] = {
      {"no host list: all local", 4, INT_MIN, INT_MIN, nullptr, nullptr, true, EngineKind::Local,
       {{"", {0, 1, 2, 3}}}},
      {"one task per host", 3, INT_MIN, INT_MIN, "a\nb\nc\nd\n", nullptr, true, EngineKind::Ssh,
       {{"a", {0}}, {"b", {1}}, {"c", {2}}}},
      {"even blocks, first nodes one more", 5, INT_MIN, INT_MIN, "a\nb\n", nullptr, true,
       EngineKind::Ssh, {{"a", {0, 1, 2}}, {"b", {3, 4}}}},
      {"a host named twice is one node", 4, INT_MIN, INT_MIN, "a\nb\na\n", nullptr, true,
       EngineKind::Ssh, {{"a", {0, 1}}, {"b", {2, 3}}}},
      {"MP_NODES", 8, 2, INT_MIN, "a\nb\nc\n", nullptr, true, EngineKind::Ssh,
       {{"a", {0, 1, 2, 3}}, {"b", {4, 5, 6, 7}}}},
      {"MP_TASKS_PER_NODE", 5, INT_MIN, 2, "a\nb\nc\n", nullptr, true, EngineKind::Ssh,
       {{"a", {0, 1}}, {"b", {2, 3}}, {"c", {4}}}},
      {"both", 4, 2, 3, "a\nb\n", nullptr, true, EngineKind::Ssh, {{"a", {0, 1, 2}}, {"b", {3}}}},
      {"Slurm allocation", 4, INT_MIN, INT_MIN, nullptr, "node[1-2]", true, EngineKind::Slurm,
       {{"node1", {0, 1}}, {"node2", {2, 3}}}},
      {"host file wins over the allocation", 2, INT_MIN, INT_MIN, "h\n", "node[1-2]", true,
       EngineKind::Ssh, {{"h", {0, 1}}}},
      {"too many nodes", 4, 3, INT_MIN, "a\nb\n", nullptr, false, EngineKind::Local, {}},
      {"tasks do not fit", 7, 2, 3, "a\nb\nc\n", nullptr, false, EngineKind::Local, {}},
      {"per node needs more hosts", 5, INT_MIN, 2, "a\nb\n", nullptr, false, EngineKind::Local, {}},
      {"MP_NODES without hosts", 2, 2, INT_MIN, nullptr, nullptr, false, EngineKind::Local, {}},
      {"empty host file", 2, INT_MIN, INT_MIN, "# nobody\n", nullptr, false, EngineKind::Local, {}},
      {"bad node list", 2, INT_MIN, INT_MIN, nullptr, "n[1-", false, EngineKind::Local, {}},
  };
  zul::test::TempDir dir;
  for (const PlaceCase& c : cases) {
    PlacementInput in;
    in.procs = c.procs;
    in.nodes = c.nodes;
    in.tasks_per_node = c.tpn;
    const std::string path = dir.path() + "/host.list";
    std::remove(path.c_str());
    if (c.hostfile_text != nullptr) {
      FILE* f = std::fopen(path.c_str(), "w");
      ASSERT_NE(f, nullptr);
      std::fputs(c.hostfile_text, f);
      std::fclose(f);
    }
    in.hostfile = path.c_str();
    in.hostfile_given = false;
    in.slurm_nodelist = c.slurm;
    Placement got;
    std::string error;
    ASSERT_EQ(place_tasks(in, got, error), c.ok) << c.name << ": " << error;
    if (!c.ok) {
      EXPECT_FALSE(error.empty()) << c.name;
      continue;
    }
    EXPECT_EQ(got.engine, c.engine) << c.name;
    ASSERT_EQ(got.nodes.size(), c.plan.size()) << c.name;
    for (size_t k = 0; k < c.plan.size(); ++k) {
      EXPECT_EQ(got.nodes[k].host, c.plan[k].first) << c.name;
      EXPECT_EQ(got.nodes[k].tasks, c.plan[k].second) << c.name;
    }
  }
}

TEST(Placement, AHostFileThatWasAskedForMustExist) {
  PlacementInput in;
  in.procs = 2;
  in.hostfile = "/nonexistent/host.list";
  Placement got;
  std::string error;
  in.hostfile_given = false;  // the default host.list may be absent
  EXPECT_TRUE(place_tasks(in, got, error)) << error;
  in.hostfile_given = true;
  EXPECT_FALSE(place_tasks(in, got, error));
  EXPECT_NE(error.find("/nonexistent/host.list"), std::string::npos) << error;
}

}  // namespace
}  // namespace zul::launcher
