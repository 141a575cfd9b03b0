// The hello and hello back as both programs encode and decode them: every field comes back as
// it went, unknown fields are skipped, and a message that lacks a field, repeats one, cuts one
// short or holds a value that cannot be used is refused with the field named. Another version
// is reported as such before anything else is read.
#include "hello.h"

#include <gtest/gtest.h>

#include "link_protocol.h"

namespace zul::link {
namespace {

// A field as the wire carries it: its name, NUL, a little-endian 32-bit length, the value.
std::string field(std::string_view name, std::string_view value) {
  std::string out(name);
  out.push_back('\0');
  const uint32_t n = static_cast<uint32_t>(value.size());
  // Lowest byte first: a value of 5 bytes gives 05 00 00 00.
  for (int k = 0; k < 4; ++k) out.push_back(static_cast<char>(n >> (8 * k)));
  out.append(value);
  return out;
}

// What every message begins with: the version in decimal, ended by a NUL. The fields follow
// directly.
const std::string kVersion = "zul-link " + std::to_string(kLinkVersion) + std::string(1, '\0');

// The smallest set of fields that decodes, for node 1 of 2 in a job of 4 tasks. The refusals below
// count on these numbers: task 4 and node 2 are the first out of range, and child 1 is the node
// itself. The secret must stay first, as the "no secret" case cuts it off the front by its length.
std::string required_fields() {
  return field("secret", "s3") + field("node", "1") + field("nodes", "2") + field("size", "4") +
         field("trace", "0") + field("coredir", "cd") + field("stdin", "-1") + field("workdir", "/w");
}

TEST(Hello, EveryFieldComesBackAsItWent) {
  Hello h;
  h.secret = "0a1b";
  h.node_index = 1;
  h.node_count = 3;
  h.job_size = 7;
  h.trace = true;
  // An empty value still has to be sent: a message without 'coredir' is a different thing from one
  // whose 'coredir' is empty.
  h.coredir = "";
  h.stdin_mode = 5;
  h.workdir = "/a dir/b";
  // An empty value and a value with its own '=' must both survive, as must the empty argument, the
  // space and the newline in the task below.
  h.env = {"A=1", "B=", "C=x=y"};
  h.tasks = {{5, {"prog", "", "two words", "x\ny"}, 2, "/out/5", "/err/5"}, {6, {"/bin/other"}, 0, {}, {}}};
  // The space's name and the mapping go together with this; a mapping on its own is refused, as a
  // later test shows.
  h.pmi = true;
  h.pmi_space = "kvs_1";
  h.pmi_mapping = "(vector,(0,3,2))";
  // The children are nodes 0 and 2 of 3, since node 1 is the one described and cannot be its own
  // child. Having children also makes relay_zuld and relay_parallel necessary.
  h.children = {{0, "n0"}, {2, "host two"}};
  h.relay_rsh = "ssh -p 2222";
  h.relay_zuld = "/opt/zul/bin/zuld";
  h.relay_parallel = 8;
  HelloFault fault;
  const std::optional<Hello> back = decode_hello(encode_hello(h), &fault);
  ASSERT_TRUE(back) << fault.why;
  EXPECT_EQ(back->secret, h.secret);
  EXPECT_EQ(back->node_index, 1);
  EXPECT_EQ(back->node_count, 3);
  EXPECT_EQ(back->job_size, 7);
  EXPECT_TRUE(back->trace);
  EXPECT_EQ(back->coredir, "");
  EXPECT_EQ(back->stdin_mode, 5);
  EXPECT_EQ(back->workdir, "/a dir/b");
  EXPECT_EQ(back->env, h.env);
  ASSERT_EQ(back->tasks.size(), 2u);
  EXPECT_EQ(back->tasks[0].number, 5);
  EXPECT_EQ(back->tasks[0].argv, h.tasks[0].argv);
  EXPECT_EQ(back->tasks[0].appnum, 2);
  EXPECT_EQ(back->tasks[0].stdout_file, "/out/5");
  EXPECT_EQ(back->tasks[0].stderr_file, "/err/5");
  // The second task was given no output files, and that comes back as empty paths.
  EXPECT_EQ(back->tasks[1].stdout_file, "");
  EXPECT_EQ(back->tasks[1].argv, h.tasks[1].argv);
  EXPECT_TRUE(back->pmi);
  EXPECT_EQ(back->pmi_space, "kvs_1");
  EXPECT_EQ(back->pmi_mapping, h.pmi_mapping);
  ASSERT_EQ(back->children.size(), 2u);
  EXPECT_EQ(back->children[1].node, 2);
  EXPECT_EQ(back->children[1].host, "host two");
  EXPECT_EQ(back->relay_rsh, "ssh -p 2222");
  EXPECT_EQ(back->relay_zuld, "/opt/zul/bin/zuld");
  EXPECT_EQ(back->relay_parallel, 8);

  const std::optional<HelloBack> hb = decode_hello_back(encode_hello_back({"n1", "0a1b"}), &fault);
  ASSERT_TRUE(hb) << fault.why;
  EXPECT_EQ(hb->host, "n1");
  EXPECT_EQ(hb->secret, "0a1b");
}

TEST(Hello, UnknownFieldsAreSkippedWhereverTheyAre) {
  // A task is itself a run of fields packed into one field's value, so unknown names must be
  // skipped at this inner level too, both before and after the known ones.
  const std::string task = field("later", "x") + field("number", "2") + field("arg", "p") + field("also", "");
  HelloFault fault;
  const std::optional<Hello> h =
      decode_hello(kVersion + field("new", "v") + required_fields() + field("task", task), &fault);
  ASSERT_TRUE(h) << fault.why;
  ASSERT_EQ(h->tasks.size(), 1u);
  EXPECT_EQ(h->tasks[0].number, 2);
  // No pmi field was sent, and that means off, not a fault.
  EXPECT_FALSE(h->pmi);
}

TEST(Hello, MessagesThatCannotBeUsedAreRefusedNamingTheFault) {
  const std::string ok_task = field("task", field("number", "0") + field("arg", "p"));
  // Each message has one fault to be named. Where a bad field stands in front of the required
  // ones, as with size "1x", the good one after it is a repeat, yet the bad value is what gets
  // reported. "node past the nodes" spells out every field because a second 'node' would be
  // refused as a repeat. In "cut length" two of the four length bytes are there; in "cut value"
  // the length is octal 10, so 8 bytes are promised and 3 follow.
  struct Case {
    const char* name;
    std::string fields;
    const char* why;
  } cases[] = {
      {"no secret", required_fields().substr(field("secret", "s3").size()), "the hello lacks 'secret'"},
      {"twice", required_fields() + field("size", "4"), "the hello names 'size' twice"},
      {"not a number", field("size", "1x") + required_fields(), "the hello has a bad 'size'"},
      {"cut length", required_fields() + std::string("env\0\5\0", 6), "field 'env' is cut short"},
      {"cut value", required_fields() + std::string("env\0\10\0\0\0A=1", 11), "field 'env' is cut short"},
      {"no name", required_fields() + std::string("\0\0\0\0\0", 5), "a field without a name"},
      {"env without =", required_fields() + field("env", "PATH"), "bad 'env'"},
      {"task without program", required_fields() + field("task", field("number", "0")),
       "bad 'task': the task lacks 'arg'"},
      {"relative output file", required_fields() + field("task", field("number", "0") + field("arg", "p") + field("stdout", "o")),
       "bad 'task': the task has a bad 'stdout': 'o' is not an absolute path"},
      {"task past the job", required_fields() + field("task", field("number", "4") + field("arg", "p")),
       "describes task 4 in a job of 4"},
      {"node past the nodes", field("secret", "s") + field("node", "2") + field("nodes", "2") +
                                   field("size", "4") + field("trace", "0") + field("coredir", "") +
                                   field("stdin", "-1") + field("workdir", "/"),
       "describes node 2 of 2"},
      {"relative workdir", field("workdir", "w") + required_fields(), "bad 'workdir': 'w' is not an absolute path"},
      {"trace not 0 or 1", field("trace", "yes") + required_fields(), "bad 'trace'"},
      {"child past the nodes", required_fields() + field("child", field("node", "2") + field("host", "h")),
       "describes child node 2 of 2"},
      {"child that is the node", required_fields() + field("child", field("node", "1") + field("host", "h")),
       "describes child node 1 of 2"},
      {"child without a host", required_fields() + field("child", field("node", "0")),
       "bad 'child': the child lacks 'host'"},
      {"children without the relay's zuld",
       required_fields() + field("child", field("node", "0") + field("host", "h")) + field("relay_parallel", "4"),
       "describes children without the relay's zuld and start count"},
      {"relay start count of 0",
       required_fields() + field("child", field("node", "0") + field("host", "h")) + field("relay_zuld", "/z") +
           field("relay_parallel", "0"),
       "bad 'relay_parallel'"},
      {"mapping alone", required_fields() + ok_task + field("pmi_mapping", "(vector,(0,1,1))"),
       "needs both the space's name and the process mapping"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fault for each case, so that nothing left by the one before can satisfy the checks.
    HelloFault fault;
    EXPECT_FALSE(decode_hello(kVersion + c.fields, &fault));
    // The version is filled in even on refusal, which lets a caller tell a bad field from a peer
    // of another version.
    EXPECT_EQ(fault.version, kLinkVersion);
    // The table holds only the telling part of each message, so this looks for it anywhere in the
    // text.
    EXPECT_NE(fault.why.find(c.why), std::string::npos) << fault.why;
  }
  HelloFault fault;
  EXPECT_FALSE(decode_hello_back(kVersion + field("host", "n1"), &fault));
  EXPECT_EQ(fault.why, "the hello back lacks 'secret'");
}

TEST(Hello, AnotherVersionIsReportedBeforeAnyFieldIsRead) {
  // The number counts only if it is all digits and ended by a NUL: "3x", no digits and a missing
  // NUL all give -1. Behind version 2 stands garbage that is no field, and still the version is
  // what is reported.
  struct Case {
    std::string payload;
    int version;
  } cases[] = {
      {"zul-link 2" + std::string(1, '\0') + "garbage", 2},
      {"zul-link 99" + std::string(1, '\0'), 99},
      {"zul-link 3x" + std::string(1, '\0'), -1},
      {"zul-link " + std::string(1, '\0'), -1},
      {"zul-link 3", -1},  // no NUL
      {"", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    HelloFault fault;
    EXPECT_FALSE(decode_hello(c.payload, &fault));
    EXPECT_EQ(fault.version, c.version);
    // The same fault is used again, and both decoders and hello_version must agree on the version,
    // as the two messages begin alike.
    EXPECT_FALSE(decode_hello_back(c.payload, &fault));
    EXPECT_EQ(fault.version, c.version);
    EXPECT_EQ(hello_version(c.payload), c.version);
  }
}

}  // namespace
}  // namespace zul::link
