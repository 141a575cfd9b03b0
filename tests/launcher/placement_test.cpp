// Host files, hostlist expressions, Slurm node lists and the placement of task numbers.
#include "placement.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.h"
#include "process.h"
#include "other_user.h"

namespace zul::launcher {
namespace {

using Hosts = std::vector<std::string>;

// Each host of a host file's text with its slot count (0: none given); ok false for an error.
struct HostFileResult {
  // The parser's own verdict. hosts is copied from its output even when this is false, so look at
  // ok or error before relying on the list.
  bool ok;
  std::vector<std::pair<std::string, int>> hosts;
  std::string error;
};

// Hands text straight to parse_host_file, so the checks place_tasks makes on the file itself
// (kind, size, owner) play no part in the syntax tests.
HostFileResult host_file(std::string_view text) {
  std::vector<HostSlots> got;
  HostFileResult r;
  r.ok = parse_host_file(text, got, r.error);
  for (const HostSlots& h : got) r.hosts.emplace_back(h.host, h.slots);
  return r;
}

// Only the parsed hosts are compared in the good cases; the refused texts further down also check
// ok and the message.
TEST(Placement, HostFileTakesTheFirstWordOfEveryLine) {
  using Slotted = std::vector<std::pair<std::string, int>>;
  // Leading blanks, a second word, a comment after the host and a carriage return before the
  // newline all drop out. Blank lines and lines that hold only a comment add no host.
  EXPECT_EQ(host_file("a\n  b  pool1\n# c\n\nd # e\n\tf\r\n#\n").hosts,
            (Slotted{{"a", 0}, {"b", 0}, {"d", 0}, {"f", 0}}));
  // A text without hosts is an empty list at this level; place_tasks is what turns it into an
  // error, as the "empty host file" row of BlocksByNode shows.
  EXPECT_EQ(host_file("").hosts, Slotted{});
  EXPECT_EQ(host_file("last-without-newline").hosts, (Slotted{{"last-without-newline", 0}}));
  // Expressions and slot counts, for every host of an item.
  EXPECT_EQ(host_file("n[1-2]:4,login\nx:1 # one\nr[1-2]-c[1]:2\n").hosts,
            (Slotted{{"n1", 4}, {"n2", 4}, {"login", 0}, {"x", 1}, {"r1-c1", 2}, {"r2-c1", 2}}));
  struct Bad {
    const char* text;
    const char* error;
  };
  // The slot counts 0 and 1048577 lie just outside the accepted range of 1 to 1048576, so a bound
  // that moves by one shows up here.
  const Bad bad[] = {
      {"a\nb:0\n", "line 2: 'b:0': the slot count after ':' is a number of 1 to 1048576"},
      {"a:\n", "line 1: 'a:': the slot count"},
      {"a:x\n", "line 1: 'a:x': the slot count"},
      {"a:1048577\n", "line 1: 'a:1048577': the slot count"},
      {"\n\nn[1-\n", "line 3: unbalanced brackets in 'n[1-'"},
      {"n[1-2]x\n", "line 1: 'n[1-2]x': a name with brackets ends with a bracket"},
  };
  for (const Bad& b : bad) {
    const HostFileResult r = host_file(b.text);
    EXPECT_FALSE(r.ok) << b.text;
    EXPECT_NE(r.error.find(b.error), std::string::npos) << b.text << ": " << r.error;
  }
}

// Two tests share these rows: expand_node_list must give these names, and so must scontrol. A row
// changed to suit only one of them breaks the other.
struct ListCase {
  const char* list;
  // Order and duplicates count. Padding follows the lower bound: m[009-10] gives m009 and m010,
  // while k[1-010] starts at k1. With three brackets the last runs fastest, then the first, then
  // the middle: a[1-2]b[1-3]c[1-2] begins a1b1c1, a1b1c2, a2b1c1, a2b1c2, a1b2c1.
  Hosts hosts;
};

// Lists Slurm's tools read, with the names they give, in their order.
const ListCase kLists[] = {
    {"node1", {"node1"}},
    {"node[1-3]", {"node1", "node2", "node3"}},
    {"n[07-10],login", {"n07", "n08", "n09", "n10", "login"}},
    {"a[1,3-4],b[2]", {"a1", "a3", "a4", "b2"}},
    {"x[001-002]", {"x001", "x002"}},
    {"n[9-10],m[009-10],k[1-010]", {"n9", "n10", "m009", "m010", "k1", "k2", "k3", "k4", "k5", "k6", "k7", "k8",
                                    "k9", "k10"}},
    {"n[3,1-2,2]", {"n3", "n1", "n2", "n2"}},
    {"rack[1-2]-node[01-02]", {"rack1-node01", "rack1-node02", "rack2-node01", "rack2-node02"}},
    {"a[1-2]b[1-3]c[1-2]", {"a1b1c1", "a1b1c2", "a2b1c1", "a2b1c2", "a1b2c1", "a1b2c2", "a2b2c1", "a2b2c2",
                            "a1b3c1", "a1b3c2", "a2b3c1", "a2b3c2"}},
    {"p[1-2][7],q[0]x[3-4]", {"p17", "p27", "q0x3", "q0x4"}},
    {"[1-2],a-b", {"1", "2", "a-b"}},
};

// Lists refused; slurm_refuses: Slurm's tools refuse them too (the others they read in ways
// of their own, such as "n[1-" as "n]").
struct BadList {
  // A std::string and not a literal, because one of the lists is built at run time.
  std::string list;
  bool slurm_refuses;
};

std::vector<BadList> bad_lists() {
  // A list that expands past the bound is refused, not built until memory runs out.
  std::string huge;
  // Seventeen items, a to q, of 65536 names each make 1114112 names, so the bound has to hold for
  // the sum over the items as well as within one.
  for (char c = 'a'; c <= 'q'; ++c) huge += std::string(huge.empty() ? "" : ",") + c + "[0-65535]";
  // The row a[0-1023][0-1024] reaches the bound by multiplying instead: 1024 times 1025 is 1049600
  // names from a very short text.
  return {{"", false},          {"n[1-", false},         {"n[3-1]", true},       {"n[a]", true},
          {"n[1]x", true},      {"a[1-2]b[3-4]c", true}, {"a,,b", false},        {"a,", false},
          {"n[[1]]", true},     {"n[1-2]]", true},       {"n[]", true},          {"n[1,,2]", true},
          {"n[-1]", true},      {"n[1-99999999]", true}, {"a[0-1023][0-1024]", false}, {huge, false}};
}

TEST(Placement, NodeListsExpand) {
  for (const ListCase& c : kLists) {
    Hosts got;
    std::string error;
    EXPECT_TRUE(expand_node_list(c.list, got, error)) << c.list << ": " << error;
    EXPECT_EQ(got, c.hosts) << c.list;
  }
  for (const BadList& bad : bad_lists()) {
    Hosts got;
    std::string error;
    EXPECT_FALSE(expand_node_list(bad.list, got, error)) << bad.list;
    // A refusal without a reason fails as well; the wording is left open here.
    EXPECT_FALSE(error.empty()) << bad.list;
  }
}

// The same lists through Slurm's own `scontrol show hostnames`, which needs nothing but a
// configuration file to read them.
TEST(Placement, NodeListsReadAsSlurmReadsThem) {
  std::string program;
  const char* path = getenv("PATH");
  // Walks PATH from left to right and stops at the first executable scontrol. An unset PATH leaves
  // nothing to search, and the test is then skipped.
  for (std::string_view dirs = path != nullptr ? path : ""; program.empty() && !dirs.empty();) {
    // The last directory has no colon after it; find then returns npos, and the minimum turns that
    // into "the rest of the string".
    const size_t colon = std::min(dirs.find(':'), dirs.size());
    const std::string candidate = std::string(dirs.substr(0, colon)) + "/scontrol";
    if (access(candidate.c_str(), X_OK) == 0) program = candidate;
    // Steps over the colon too. The minimum keeps the step within the view after the last
    // directory, since removing more than is left is undefined.
    dirs.remove_prefix(std::min(colon + 1, dirs.size()));
  }
  if (program.empty()) GTEST_SKIP() << "no scontrol in PATH (Slurm's tools are not installed)";
  zul::test::TempDir dir;
  // dir is declared in the test body, so this file lasts for all the scontrol runs below.
  const std::string conf = dir.write_file(
      "slurm.conf", "ClusterName=oracle\nSlurmctldHost=localhost\nNodeName=localhost\nPartitionName=p Nodes=localhost\n");
  auto scontrol = [&](const std::string& list) {
    zul::test::ProcessOptions o;
    o.program = program;
    o.args = {"show", "hostnames", list};
    std::vector<std::string> env = zul::test::environment_without([](std::string_view) { return false; });
    // Makes scontrol read the file written above instead of a configuration of the machine's own,
    // so the result does not depend on a cluster being set up.
    zul::test::set_variable(env, "SLURM_CONF", conf);
    o.env = env;
    return zul::test::run_process(o, zul::test::Millis(10000));
  };
  for (const ListCase& c : kLists) {
    const zul::test::ProcessResult r = scontrol(c.list);
    ASSERT_TRUE(r.exited_with(0)) << c.list << ": " << r.describe();
    std::string ours;
    // scontrol prints one name a line, so node[1-3] must come out as node1, node2 and node3, each
    // with a newline. Comparing the whole text checks order and duplicates too.
    for (const std::string& h : c.hosts) ours += h + "\n";
    EXPECT_EQ(r.out, ours) << c.list << ": " << r.err;
  }
  for (const BadList& bad : bad_lists()) {
    // Slurm accepts these lists in its own way, so there is no common answer to compare.
    if (!bad.slurm_refuses) continue;
    const zul::test::ProcessResult r = scontrol(bad.list);
    // Both output streams are searched and the exit status is not looked at: the message is the
    // sign of a refusal.
    EXPECT_NE((r.out + r.err).find("Invalid hostlist"), std::string::npos) << bad.list << ": " << r.describe();
  }
}

struct PlaceCase {
  const char* name;
  // INT_MIN in nodes or tpn stands for a setting that was not given.
  int procs, nodes, tpn;
  const char* hostfile_text;  // null: no host file
  const char* slurm;          // null: outside an allocation
  // When false, only the refusal and a non-empty message are checked; engine and plan are then
  // fillers.
  bool ok;
  EngineKind engine;
  // The nodes in order, each with its task numbers in ascending order. A local run is one node
  // whose host is the empty string.
  std::vector<std::pair<std::string, std::vector<int>>> plan;
  const char* slurm_tasks = nullptr;  // SLURM_TASKS_PER_NODE
};

// Without slots or a per-node count, tasks are split evenly and the first nodes take the
// remainder: 5 tasks on a and b give 3 and 2. With slots, 7 tasks on n1:2, n2:2 and login first
// place 0-1, 2-3 and 4, login counting as one slot, and a second round puts 5 and 6 on n1.
TEST(Placement, BlocksByNode) {
  // The refused rows are just past what fits: 7 tasks exceed 2 nodes of 3, and 5 tasks at 2 per
  // node need three hosts where two are listed. Slurm's "2(x2),1" means 2, 2 and 1, and its counts
  // must cover exactly the nodes in the list.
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
      // Slot counts: each node up to its slots, in order, then round again.
      {"slots fill in order", 4, INT_MIN, INT_MIN, "a:2\nb:3\nc\n", nullptr, true, EngineKind::Ssh,
       {{"a", {0, 1}}, {"b", {2, 3}}}},
      {"past the slots: round again", 7, INT_MIN, INT_MIN, "n[1-2]:2\nlogin\n", nullptr, true, EngineKind::Ssh,
       {{"n1", {0, 1, 5, 6}}, {"n2", {2, 3}}, {"login", {4}}}},
      {"a host named twice has the slots of both", 4, INT_MIN, INT_MIN, "a:1\nb:2\na\n", nullptr, true,
       EngineKind::Ssh, {{"a", {0, 1}}, {"b", {2, 3}}}},
      {"MP_TASKS_PER_NODE wins over slots", 3, INT_MIN, 1, "a:4\nb:4\nc\n", nullptr, true, EngineKind::Ssh,
       {{"a", {0}}, {"b", {1}}, {"c", {2}}}},
      {"MP_NODES wins over slots", 4, 2, INT_MIN, "a:4\nb:4\n", nullptr, true, EngineKind::Ssh,
       {{"a", {0, 1}}, {"b", {2, 3}}}},
      {"Slurm's tasks per node", 5, INT_MIN, INT_MIN, nullptr, "node[1-3]", true, EngineKind::Slurm,
       {{"node1", {0, 1}}, {"node2", {2, 3}}, {"node3", {4}}}, "2(x2),1"},
      {"Slurm's tasks per node, round again", 4, INT_MIN, INT_MIN, nullptr, "n[1-2]", true, EngineKind::Slurm,
       {{"n1", {0, 2}}, {"n2", {1, 3}}}, "1(x2)"},
      {"Slurm's counts name too many nodes", 2, INT_MIN, INT_MIN, nullptr, "n[1-2]", false, EngineKind::Local,
       {}, "1(x3)"},
      {"Slurm's counts name too few nodes", 2, INT_MIN, INT_MIN, nullptr, "n[1-3]", false, EngineKind::Local,
       {}, "2,1"},
      {"Slurm's counts malformed", 2, INT_MIN, INT_MIN, nullptr, "n[1-2]", false, EngineKind::Local, {}, "2(3)"},
      {"Slurm's count of zero", 2, INT_MIN, INT_MIN, nullptr, "n[1-2]", false, EngineKind::Local, {}, "0,2"},
  };
  zul::test::TempDir dir;
  for (const PlaceCase& c : cases) {
    PlacementInput in;
    in.procs = c.procs;
    in.nodes = c.nodes;
    in.tasks_per_node = c.tpn;
    const std::string path = dir.path() + "/host.list";
    // The cases share one path, so the file of the case before must go; otherwise a row without a
    // host file would pick it up.
    std::remove(path.c_str());
    if (c.hostfile_text != nullptr) {
      FILE* f = std::fopen(path.c_str(), "w");
      ASSERT_NE(f, nullptr);
      std::fputs(c.hostfile_text, f);
      std::fclose(f);
      // Taken by default only when nobody else may write it, whatever the test's umask.
      ASSERT_EQ(chmod(path.c_str(), 0644), 0);
    }
    in.hostfile = path.c_str();
    // Marks the path as the default one, which may be absent. The rows without a host file depend
    // on this, since the path is set for them too.
    in.hostfile_given = false;
    in.slurm_nodelist = c.slurm;
    in.slurm_tasks_per_node = c.slurm_tasks;
    Placement got;
    std::string error;
    ASSERT_EQ(place_tasks(in, got, error), c.ok) << c.name << ": " << error;
    if (!c.ok) {
      EXPECT_FALSE(error.empty()) << c.name;
      continue;
    }
    EXPECT_EQ(got.engine, c.engine) << c.name;
    // Stops the test on a mismatch, because the loop below indexes got.nodes by the size of the
    // plan.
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
  // Nothing but this flag changes between the two calls, so the different outcome is due to the
  // file having been asked for by name.
  in.hostfile_given = true;
  EXPECT_FALSE(place_tasks(in, got, error));
  EXPECT_NE(error.find("/nonexistent/host.list"), std::string::npos) << error;
}

// Host files that are not small regular files: refused with the reason, and never read for
// ever or waited on (a FIFO without a writer would block an ordinary open).
TEST(Placement, HostFileMustBeASmallRegularFile) {
  zul::test::TempDir dir;
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  // Sparse: the size is what counts.
  auto sized = [&](const char* name, off_t size) {
    const std::string path = dir.write_file(name, "h\n");
    // Growing the file this way fills it with zero bytes after the "h" line, without writing them.
    // The file at the limit must therefore still yield the host h.
    EXPECT_EQ(truncate(path.c_str(), size), 0);
    return path;
  };
  struct Case {
    std::string path;
    bool ok;
    const char* reason;
  };
  // The two sized files straddle the limit: exactly kMaxInputFile bytes is accepted, one byte more
  // is refused.
  const Case cases[] = {
      {"/dev/zero", false, "is not a regular file"},
      {dir / "fifo", false, "is not a regular file"},
      {dir.path(), false, "is not a regular file"},
      {sized("big", static_cast<off_t>(kMaxInputFile) + 1), false, "is larger than 16 MiB"},
      {sized("at_limit", static_cast<off_t>(kMaxInputFile)), true, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // These limits hold for a named file as well as for the default one, unlike the ownership
    // rules of the next test.
    for (const bool given : {true, false}) {
      // Runs in a child so that an open that blocks or a read that never ends fails at the time
      // limit below instead of hanging the whole test program. The exit status carries the result:
      // 1 for the wrong verdict, 2 for the wrong host, 3 for the wrong message.
      zul::test::ForkedChild child([&] {
        PlacementInput in;
        in.procs = 1;
        in.hostfile = c.path.c_str();
        in.hostfile_given = given;
        Placement got;
        std::string error;
        if (place_tasks(in, got, error) != c.ok) return 1;
        if (c.ok) return got.nodes.at(0).host == "h" ? 0 : 2;
        return error.find(c.path + " " + c.reason) != std::string::npos ? 0 : 3;
      });
      EXPECT_TRUE(child.wait(10000).exited_with(0)) << (given ? "named" : "by default");
    }
  }
}

// The default ./host.list decides where the job's remote shells run, so it is taken only when
// nobody but the user (or root) could have written it; a host file the user names is taken as
// it is.
TEST(Placement, DefaultHostFileMustBeTheUsersOwn) {
  std::string why;
  const std::optional<zul::test::OtherUser> other = zul::test::other_user(&why);
  // The planted rows need a second account to create files with, so without one the test is
  // skipped as a whole.
  if (!other) GTEST_SKIP() << why;
  struct Case {
    const char* name;
    const zul::test::OtherUser* planter;  // null: the user
    mode_t mode;
    // Decides whether mode 0664 is acceptable: with the other user's group the file is refused,
    // with root's own group it is taken.
    gid_t group;  // the file's group, when it is the user's own file
    bool link;    // host.list is planter's link to a file of the user's own
    const char* reason;  // null: taken
  };
  // The tests run as root, whose group is root's alone; the other user's group is not.
  const Case cases[] = {
      {"another user's file", &*other, 0644, 0, false, "it belongs to user zultest"},
      {"the user's file, writable by another's group", nullptr, 0664, other->gid, false,
       "users other than its owner"},
      {"the user's file, writable by all", nullptr, 0646, 0, false, "users other than its owner"},
      {"another user's link to the user's file", &*other, 0644, 0, true,
       "it is a link made by user zultest"},
      {"the user's own file", nullptr, 0644, 0, false, nullptr},
      {"the user's file, writable by the user's own group", nullptr, 0664, 0, false, nullptr},
      {"the user's own link to the user's file", nullptr, 0644, 0, true, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zul::test::TempDir dir;
    // Writable by all with the sticky bit, as /tmp is, so that the other user can create an entry
    // in a directory that is not theirs.
    ASSERT_EQ(chmod(dir.path().c_str(), 01777), 0);
    const std::string list = dir / "host.list";
    if (c.link) {
      // Written before the planting step and by the user, so in the link rows the target is
      // harmless and only the maker of the link differs.
      ASSERT_FALSE(dir.write_file("mine", "h\n").empty());
    }
    // The file or link is created as the planter, which gives it its owner; the function returns 0
    // for success, like symlink.
    ASSERT_TRUE(zul::test::plant_as(c.planter, [&] {
      if (c.link) return symlink((dir / "mine").c_str(), list.c_str());
      // The directory is new for each case, so with O_EXCL this call must be the one that creates
      // the file.
      const int fd = open(list.c_str(), O_CREAT | O_EXCL | O_WRONLY, c.mode);
      const bool ok = fd >= 0 && write(fd, "h\n", 2) == 2;
      return ok && close(fd) == 0 ? 0 : 1;
    }));
    if (c.planter == nullptr && !c.link) {
      // A uid of -1 leaves the owner alone and changes just the group. Setting it explicitly keeps
      // the row from depending on whichever group a new file would get.
      ASSERT_EQ(chown(list.c_str(), static_cast<uid_t>(-1), c.group), 0);
    }
    for (const bool given : {false, true}) {
      PlacementInput in;
      in.procs = 1;
      in.hostfile = list.c_str();
      in.hostfile_given = given;
      Placement got;
      std::string error;
      // A file named by the user is taken in every row; the default one only in rows without a
      // reason for refusal.
      const bool taken = given || c.reason == nullptr;
      ASSERT_EQ(place_tasks(in, got, error), taken) << error;
      if (taken) {
        // Even a single host from a file selects the Ssh engine, so accepting a file decides that
        // remote shells are used.
        EXPECT_EQ(got.engine, EngineKind::Ssh);
        EXPECT_EQ(got.nodes.at(0).host, "h");
      } else {
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
        // The refusal must also tell the user the way out, which is the setting that does without
        // a host file.
        EXPECT_NE(error.find("MP_HOSTFILE=NULL"), std::string::npos) << error;
      }
    }
  }
}

}  // namespace
}  // namespace zul::launcher
