// The node server's answers to each request, its refusals, and the barrier across nodes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "node_fixture.h"
#include "pmi/records.h"

namespace zul::pmi::test {
namespace {

// What the server tells its owner besides the reply.
enum Told { quiet, breach, notice };

// One row of a request table. The request and the reply are whole lines without their newline,
// since Node::ask adds the one and strips the other, so the reply must match to the last
// character.
struct Exchange {
  std::string request;
  std::string reply;
  Told told;
};

// Runs the rows in order on the task; each gets its reply and is told as the row says.
void expect_table(Node& node, int rank, const std::vector<Exchange>& table) {
  // A failed row does not stop the loop, and later rows may depend on what it should have stored.
  // The first failure of a table is therefore the one to look at.
  for (const Exchange& row : table) {
    // The recorded events pile up over the life of the node, so the counts are taken before the
    // request and only the growth is checked.
    const std::size_t errors = node.events.errors.size();
    const std::size_t notices = node.events.notices.size();
    EXPECT_EQ(node.ask(rank, row.request), row.reply) << row.request.substr(0, 80);
    // A breach must arrive through protocol_error and a notice through refused. Both counts are
    // checked on each row, so a report through the wrong one of the two fails as well as a missing
    // or doubled one.
    EXPECT_EQ(node.events.errors.size() - errors, row.told == breach ? 1u : 0u) << row.request.substr(0, 80);
    EXPECT_EQ(node.events.notices.size() - notices, row.told == notice ? 1u : 0u) << row.request.substr(0, 80);
  }
}

// Run in order on one task (rank 5, appnum 3): later rows see what earlier rows put.
TEST(PmiProtocol, EachRequestHasItsReply) {
  // The same text as process_mapping in test_config(): the server offers it under
  // PMI_process_mapping before any task has put anything.
  const std::string mapping = "(vector,(0,2,8))";
  // The order of the rows matters. The accepted puts leave five keys, the mapping, a, e, k and the
  // one of 63 k's, so idx=4 is the last and idx=5 is past the end; a row that adds a key before
  // the getbyidx rows moves these numbers. The limits told by get_maxes are one more than the
  // longest text taken: 63 of 64 for a key, 899 of 900 for a value. The finalize row stays last,
  // as it changes the phase of the task.
  const std::vector<Exchange> table = {
      {"cmd=init pmi_version=1 pmi_subversion=1", "cmd=response_to_init pmi_version=1 pmi_subversion=1 rc=0", quiet},
      {"cmd=init pmi_version=1 pmi_subversion=0", "cmd=response_to_init pmi_version=1 pmi_subversion=1 rc=0", quiet},
      {"cmd=init pmi_version=2 pmi_subversion=0",
       "cmd=response_to_init pmi_version=1 pmi_subversion=1 rc=-1 msg=unsupported_version", notice},
      {"cmd=init", "cmd=response_to_init pmi_version=1 pmi_subversion=1 rc=-1 msg=unsupported_version", notice},
      {"cmd=get_maxes", "cmd=maxes kvsname_max=256 keylen_max=64 vallen_max=900 rc=0", quiet},
      {"cmd=get_appnum", "cmd=appnum appnum=3 rc=0", quiet},
      {"cmd=get_my_kvsname", "cmd=my_kvsname kvsname=kvs_test rc=0", quiet},
      {"cmd=get_universe_size", "cmd=universe_size size=16 rc=0", quiet},
      {"cmd=get kvsname=kvs_test key=PMI_process_mapping", "cmd=get_result rc=0 value=" + mapping, quiet},
      // Values may hold '=' (MPICH's segment counts are "segments=N") and may be empty.
      {"cmd=put kvsname=kvs_test key=a value=segments=2", "cmd=put_result rc=0", quiet},
      {"cmd=put kvsname=kvs_test key=e value=", "cmd=put_result rc=0", quiet},
      {"cmd=get kvsname=kvs_test key=a", "cmd=get_result rc=0 value=segments=2", quiet},
      {"cmd=get kvsname=kvs_test key=e", "cmd=get_result rc=0 value=", quiet},
      {"cmd=put kvsname=kvs_test key=k value=" + std::string(899, 'v'), "cmd=put_result rc=0", quiet},
      {"cmd=put kvsname=kvs_test key=k value=" + std::string(900, 'v'), "cmd=put_result rc=-1 msg=bad_value", breach},
      {"cmd=put kvsname=kvs_test key=" + std::string(63, 'k') + " value=1", "cmd=put_result rc=0", quiet},
      {"cmd=put kvsname=kvs_test key=" + std::string(64, 'k') + " value=1", "cmd=put_result rc=-1 msg=bad_key", breach},
      {"cmd=put kvsname=kvs_test key=b", "cmd=put_result rc=-1 msg=missing_key_or_value", breach},
      {"cmd=put key=b value=1", "cmd=put_result rc=-1 msg=missing_kvsname", breach},
      {"cmd=put kvsname=other key=b value=1", "cmd=put_result rc=-1 msg=unknown_kvsname", breach},
      // A key that is not there is an answer: clients ask for keys that may not be.
      {"cmd=get kvsname=kvs_test key=nobody", "cmd=get_result rc=-1 msg=key_not_found", quiet},
      {"cmd=get kvsname=kvs_test", "cmd=get_result rc=-1 msg=missing_key", breach},
      {"cmd=get kvsname=other key=a", "cmd=get_result rc=-1 msg=unknown_kvsname", breach},
      // The store in key order: PMI_process_mapping, a, e, k, kkk...
      {"cmd=getbyidx kvsname=kvs_test idx=0",
       "cmd=getbyidx_results rc=0 nextidx=1 key=PMI_process_mapping value=" + mapping, quiet},
      {"cmd=getbyidx kvsname=kvs_test idx=1", "cmd=getbyidx_results rc=0 nextidx=2 key=a value=segments=2", quiet},
      {"cmd=getbyidx kvsname=kvs_test idx=5", "cmd=getbyidx_results rc=-2 reason=no_more_keyvals", quiet},
      {"cmd=getbyidx kvsname=kvs_test idx=-1", "cmd=getbyidx_results rc=-1 msg=bad_idx", breach},
      {"cmd=getbyidx kvsname=kvs_test idx=1x", "cmd=getbyidx_results rc=-1 msg=bad_idx", breach},
      {"cmd=getbyidx kvsname=kvs_test", "cmd=getbyidx_results rc=-1 msg=bad_idx", breach},
      {"cmd=nosuch a=b", "cmd=error rc=-1 msg=unknown_command", breach},
      {"key=value", "cmd=error rc=-1 msg=no_command", breach},
      {"cmd=", "cmd=error rc=-1 msg=no_command", breach},
      {"cmd=get junk", "cmd=error rc=-1 msg=malformed_word", breach},
      {"cmd=get =x", "cmd=error rc=-1 msg=malformed_word", breach},
      {"", "cmd=error rc=-1 msg=empty_line", breach},
      {"   ", "cmd=error rc=-1 msg=empty_line", breach},
      {"  cmd=get_appnum   ", "cmd=appnum appnum=3 rc=0", quiet},
      {"cmd=finalize", "cmd=finalize_ack rc=0", quiet},
  };
  Node node;
  // Rank 5 with appnum 3: two different numbers, so a mix-up of them would show in the get_appnum
  // reply or in the rank of the events.
  ASSERT_TRUE(node.server.add_task(5, 3));
  expect_table(node, 5, table);
  EXPECT_EQ(node.events.finals, std::vector<int>{5});
  EXPECT_EQ(node.server.phase(5), TaskPhase::finalized);
  for (const auto& [rank, message] : node.events.errors) {
    EXPECT_EQ(rank, 5);
    EXPECT_FALSE(message.empty());
  }
}

TEST(PmiProtocol, LinesAreCutWhereverTheBytesArrive) {
  Node node;
  node.server.add_task(0, 0);
  // Two requests in one read, and one dribbled a byte at a time.
  EXPECT_EQ(node.send(0, "cmd=get_appnum\ncmd=get_universe_size\n"),
            "cmd=appnum appnum=0 rc=0\ncmd=universe_size size=16 rc=0\n");
  // The replies to the single bytes are joined, so a piece of the line taken for a request of its
  // own, or a second reply, would show in the comparison.
  const std::string request = "cmd=get_my_kvsname\n";
  std::string replies;
  for (char c : request) replies += node.send(0, std::string(1, c));
  EXPECT_EQ(replies, "cmd=my_kvsname kvsname=kvs_test rc=0\n");
}

TEST(PmiProtocol, OverLongLinesAreRefusedOnceEach) {
  Node node;
  node.server.add_task(0, 0);
  // 1024 bytes with the newline is the longest request taken.
  const std::string longest = "cmd=get_appnum pad=" + std::string(1024 - 20, 'x');
  // "cmd=get_appnum pad=" has 19 characters, and 19 + 1004 x's = 1023; the newline that ask() adds
  // makes 1024. The unknown word pad does not disturb the request.
  EXPECT_EQ(node.ask(0, longest), "cmd=appnum appnum=0 rc=0");
  EXPECT_EQ(node.ask(0, longest + "x"), "cmd=error rc=-1 msg=line_too_long");
  // A 5000-byte line in pieces: one refusal, and the request behind it is served.
  std::string out = node.send(0, std::string(2000, 'y'));
  // The first 2000 bytes are over the limit already. The server has to remember that it is inside
  // a refused line until the newline comes, or these 3000 bytes would be refused a second time.
  out += node.send(0, std::string(3000, 'y'));
  out += node.send(0, "\ncmd=get_appnum\n");
  EXPECT_EQ(out, "cmd=error rc=-1 msg=line_too_long\ncmd=appnum appnum=0 rc=0\n");
  // One report for the line of 1025 bytes and one for the line of 5000, however many pieces it
  // came in.
  EXPECT_EQ(node.events.errors.size(), 2u);
}

// A name request is the owner's to answer; the task's next request waits for that answer,
// so replies stay in the order of the requests.
TEST(PmiProtocol, NameRequestsAreAnsweredByTheOwnerInOrder) {
  Node node;
  node.server.add_task(1, 0);
  // Both requests arrive in one read, yet nothing is answered: get_appnum needs no owner, but its
  // reply would overtake that of the publish.
  EXPECT_EQ(node.send(1, "cmd=publish_name service=svc port=host:1\ncmd=get_appnum\n"), "");
  ASSERT_EQ(node.events.names.size(), 1u);
  EXPECT_EQ(node.events.names[0].op, NameOp::publish);
  EXPECT_EQ(node.events.names[0].service, "svc");
  EXPECT_EQ(node.events.names[0].port, "host:1");
  EXPECT_TRUE(node.server.awaiting_owner(1));
  // The answer also sets the waiting get_appnum going. No receive() follows before the output is
  // read, and both replies are there.
  EXPECT_TRUE(node.server.answer_name(1, true, ""));
  EXPECT_FALSE(node.server.awaiting_owner(1));
  std::string out(node.server.output(1));
  EXPECT_EQ(out, "cmd=publish_result rc=0\ncmd=appnum appnum=0 rc=0\n");
  node.server.consume_output(1, out.size());
  // An answer nobody asked for changes nothing.
  EXPECT_FALSE(node.server.answer_name(1, true, "x"));
  // Rank 9 was never added; an answer for it is turned down in the same way as one for a task that
  // is not waiting.
  EXPECT_FALSE(node.server.answer_name(9, true, "x"));

  // The server passes on what the owner says and the test plays the owner, so no row needs a name
  // to be really published. When ok is set, answer is the port of a lookup and empty for the other
  // two; otherwise it is the word that goes into msg=.
  const struct {
    std::string request;
    NameOp op;
    bool ok;
    std::string answer;
    std::string reply;
  } answers[] = {
      {"cmd=lookup_name service=svc", NameOp::lookup, true, "host:1", "cmd=lookup_result rc=0 port=host:1"},
      {"cmd=lookup_name service=nobody", NameOp::lookup, false, "name_not_found", "cmd=lookup_result rc=-1 msg=name_not_found"},
      {"cmd=publish_name service=svc port=p", NameOp::publish, false, "name_taken", "cmd=publish_result rc=-1 msg=name_taken"},
      {"cmd=unpublish_name service=svc", NameOp::unpublish, true, "", "cmd=unpublish_result rc=0"},
      {"cmd=unpublish_name service=svc", NameOp::unpublish, false, "name_not_found", "cmd=unpublish_result rc=-1 msg=name_not_found"},
  };
  for (const auto& a : answers) {
    EXPECT_EQ(node.ask(1, a.request), "") << a.request;
    EXPECT_EQ(node.events.names.back().op, a.op) << a.request;
    // Without this answer the next row's request would stay queued behind this one and never reach
    // the owner.
    node.server.answer_name(1, a.ok, a.answer);
    out = node.server.output(1);
    node.server.consume_output(1, out.size());
    // This reply is read straight from the output and not through ask(), so it still has its
    // newline.
    EXPECT_EQ(out, a.reply + "\n");
  }
  // Plain answers, told to nobody.
  EXPECT_TRUE(node.events.errors.empty());
  EXPECT_TRUE(node.events.notices.empty());
}

TEST(PmiProtocol, NameRequestsOutsideTheBoundsAreRefusedAtOnce) {
  // The longest that are taken, as for keys and values; the table adds one character to go over. A
  // word that is missing is a breach, while one that is there but empty or too long is only a
  // notice.
  const std::string longest_service(63, 's'), longest_port(899, 'p');
  const std::vector<Exchange> table = {
      {"cmd=publish_name port=p", "cmd=publish_result rc=-1 msg=missing_service", breach},
      {"cmd=publish_name service=s", "cmd=publish_result rc=-1 msg=missing_port", breach},
      {"cmd=lookup_name", "cmd=lookup_result rc=-1 msg=missing_service", breach},
      {"cmd=unpublish_name", "cmd=unpublish_result rc=-1 msg=missing_service", breach},
      {"cmd=publish_name service= port=p", "cmd=publish_result rc=-1 msg=bad_service", notice},
      {"cmd=publish_name service=" + longest_service + "s port=p", "cmd=publish_result rc=-1 msg=bad_service", notice},
      {"cmd=lookup_name service=" + longest_service + "s", "cmd=lookup_result rc=-1 msg=bad_service", notice},
      {"cmd=publish_name service=s port=", "cmd=publish_result rc=-1 msg=bad_port", notice},
      {"cmd=publish_name service=s port=" + longest_port + "p", "cmd=publish_result rc=-1 msg=bad_port", notice},
  };
  Node node;
  node.server.add_task(0, 0);
  expect_table(node, 0, table);
  // The server refused these by itself: the owner was asked about none of them.
  EXPECT_TRUE(node.events.names.empty());
  // The longest of each goes to the owner, and its answer fits the client's line.
  EXPECT_EQ(node.ask(0, "cmd=publish_name service=" + longest_service + " port=" + longest_port), "");
  ASSERT_EQ(node.events.names.size(), 1u);
  node.server.answer_name(0, true, "");
  // The reply seen here is the one to the publish, which answer_name left in the output. The
  // lookup itself is now waiting for the owner and has no reply yet.
  EXPECT_EQ(node.ask(0, "cmd=lookup_name service=" + longest_service), "cmd=publish_result rc=0");
  node.server.answer_name(0, true, longest_port);
  // The reply is 28 characters up to "port=", 899 of the port and the newline: 928 bytes.
  EXPECT_EQ(node.server.output(0), "cmd=lookup_result rc=0 port=" + longest_port + "\n");
}

TEST(PmiProtocol, AnOwnerWithoutNamesRefusesThemAtOnce) {
  // name_request is not overridden here. RecordedEvents returns true from it to promise an answer
  // later; with the default of NodeEvents the server must reply at once, or the task would wait
  // for an answer that nobody gives.
  struct NoNames : NodeEvents {
    void barrier_entry(std::string) override {}
    void abort(const AbortRequest&) override {}
    void protocol_error(int, std::string_view) override {}
  } events;
  NodeServer server(test_config(), events);
  server.add_task(0, 0);
  server.receive(0, "cmd=lookup_name service=s\n");
  EXPECT_EQ(server.output(0), "cmd=lookup_result rc=-1 msg=names_not_served\n");
}

// A spawn is one block of lines per command, each announcing the total, and one reply after
// the last block: a reply per block would be read as the answer to the next request.
TEST(PmiProtocol, SpawnGetsOneRefusalAfterItsLastBlock) {
  // Builds block number index, counted from 1, of total. "arg1=a b" holds a blank on purpose: in
  // an ordinary request the lone "b" would be a malformed word, so lines inside a block must not
  // be split into words like one.
  auto block = [](int total, int index) {
    return "mcmd=spawn\nnprocs=2\nexecname=/bin/true\ntotspawns=" + std::to_string(total) +
           "\nspawnssofar=" + std::to_string(index) + "\nargcnt=1\narg1=a b\npreput_num=0\ninfo_num=0\nendcmd\n";
  };
  const std::string refusal = "cmd=spawn_result rc=-1 msg=spawn_not_supported\n";
  const std::string appnum = "cmd=appnum appnum=0 rc=0\n";
  // The get_appnum after a spawn shows that the replies stay in step: a second refusal, or a
  // missing one, would be taken by the client for the answer to it.
  const struct {
    const char* what;
    std::string sent;
    std::string replies;
  } cases[] = {
      {"one command", block(1, 1) + "cmd=get_appnum\n", refusal + appnum},
      {"two commands", block(2, 1) + block(2, 2) + "cmd=get_appnum\n", refusal + appnum},
      {"three, in one read", block(3, 1) + block(3, 2) + block(3, 3), refusal},
      {"without counts", "mcmd=spawn\nnprocs=2\nexecname=/bin/true\nendcmd\n", refusal},
      // A client that gives up half-way still gets its one reply before the next request's.
      {"cut short", block(2, 1) + "cmd=get_appnum\n", refusal + appnum},
  };
  for (const auto& c : cases) {
    // A new node for each case, so that a half-finished spawn or the notices of one case cannot
    // leak into the next.
    Node node;
    node.server.add_task(0, 0);
    EXPECT_EQ(node.send(0, c.sent), c.replies) << c.what;
    // One notice for the whole spawn and not one per block; refusing a well-formed spawn is no
    // breach of the protocol by the task.
    EXPECT_EQ(node.events.notices.size(), 1u) << c.what;
    EXPECT_TRUE(node.events.errors.empty()) << c.what;
  }
  // The lines of a block may come a byte at a time.
  Node node;
  node.server.add_task(0, 0);
  std::string out;
  for (char ch : block(2, 1) + block(2, 2)) out += node.send(0, std::string(1, ch));
  // Nothing may come out at the endcmd of the first block, since that block announced two; the
  // single refusal belongs to the second.
  EXPECT_EQ(out, refusal);
}

TEST(PmiProtocol, EveryLineIsShownToTheOwnerForTheTrace) {
  Node node;
  node.server.add_task(3, 0);
  // The three lines cover an answered request, one too long to be kept, whose text is replaced by
  // a remark in the trace, and a barrier_in, which has no reply line as long as no release comes.
  node.send(3, "cmd=get_appnum\n" + std::string(1100, 'x') + "\ncmd=barrier_in\n");
  EXPECT_EQ(node.events.lines,
            (std::vector<std::string>{"3 > cmd=get_appnum", "3 < cmd=appnum appnum=0 rc=0",
                                      "3 > (a request line longer than 1024 bytes, not read)",
                                      "3 < cmd=error rc=-1 msg=line_too_long", "3 > cmd=barrier_in"}));
}

TEST(PmiProtocol, AbortEndsTheJobWithTheTasksCode) {
  struct Case {
    std::string request;
    int status;
    bool reported;
  };
  // The job ends with the low 8 bits of the code, as an exit status has no room for more: -1 gives
  // 255, and 71945743 = 281038 * 256 + 15 gives 15. A code that is missing or not a number counts
  // as 1 and is reported as a breach, while the abort still takes place.
  const std::vector<Case> cases = {
      {"cmd=abort exitcode=7", 7, false},
      {"cmd=abort exitcode=-1", 255, false},  // MPICH's client when init is refused
      {"cmd=abort exitcode=71945743", 15, false},  // ... and an MPI error code when a get fails
      {"cmd=abort exitcode=3 error_msg=gave_up", 3, false},
      {"cmd=abort", 1, true},
      {"cmd=abort exitcode=seven", 1, true},
  };
  for (const Case& c : cases) {
    Node node;
    node.server.add_task(2, 0);
    // Nothing answers the abort, and nothing the task sends after it is served.
    EXPECT_EQ(node.send(2, c.request + "\ncmd=get_appnum\n"), "") << c.request;
    ASSERT_EQ(node.events.aborts.size(), 1u) << c.request;
    EXPECT_EQ(node.events.aborts[0].rank, 2);
    EXPECT_EQ(node.events.aborts[0].exit_code, c.status) << c.request;
    EXPECT_EQ(node.events.errors.size(), c.reported ? 1u : 0u) << c.request;
    EXPECT_EQ(node.server.phase(2), TaskPhase::aborted);
    // Bytes of a later read are ignored too, not just those that came together with the abort.
    EXPECT_EQ(node.send(2, "cmd=get_appnum\n"), "");
  }
  Node node;
  node.server.add_task(0, 0);
  node.send(0, "cmd=abort exitcode=3 error_msg=gave_up\n");
  EXPECT_EQ(node.events.aborts.at(0).message, "gave_up");
}

TEST(PmiProtocol, ClosingInsideARequestIsReported) {
  Node node;
  node.server.add_task(0, 0);
  node.server.add_task(1, 0);
  // Rank 0 stops in the middle of a line. Rank 1 has sent nothing at all, so its closing leaves no
  // request cut off and is not reported, though it never finalized.
  node.send(0, "cmd=get_app");
  node.server.closed(0);
  node.server.closed(1);
  ASSERT_EQ(node.events.errors.size(), 1u);
  EXPECT_EQ(node.events.errors[0].first, 0);
  EXPECT_EQ(node.server.phase(0), TaskPhase::closed);
  EXPECT_EQ(node.send(0, "cmd=get_appnum\n"), "");
}

// config_error() is null for a config that can be served. The name may have 31 characters and not
// 32, must not be empty, and may hold neither a blank nor '=', as it travels as a word=value in
// lines split at blanks. An empty process mapping is no error.
TEST(PmiProtocol, ConfigsThatCannotBeServedAreNamed) {
  struct Case {
    std::string kvsname;
    int universe;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"kvs_1", 1, true}, {std::string(31, 'k'), 4, true}, {std::string(32, 'k'), 4, false},
      {"", 4, false},     {"a b", 4, false},               {"a=b", 4, false},
      {"kvs_1", 0, false},
  };
  for (const Case& c : cases) {
    RecordedEvents events;
    NodeServer server({c.kvsname, c.universe, ""}, events);
    EXPECT_EQ(server.config_error() == nullptr, c.ok) << c.kvsname << " " << c.universe;
  }
  Node node;
  EXPECT_TRUE(node.server.add_task(1, 0));
  // A rank can be added only once.
  EXPECT_FALSE(node.server.add_task(1, 0));
}

// 16 clients on two nodes of 8: each node sends one entry when its last task entered, the
// job barrier answers when all 16 have, and after it every put is visible on both nodes.
TEST(PmiBarrier, SixteenClientsOnTwoNodes) {
  // The test stands in for the network: it carries the entries from the nodes to the job barrier
  // and the release back by hand, so it decides when each step happens.
  Node nodes[2];
  JobBarrier job(16);
  auto node_of = [](int rank) { return rank / 8; };
  for (int r = 0; r < 16; ++r) nodes[node_of(r)].server.add_task(r, 0);

  // The second round shows that the first left nothing behind: tasks can enter again, the round
  // number has moved on, and old puts are not sent twice.
  for (int round = 0; round < 2; ++round) {
    for (int r = 0; r < 16; ++r) {
      Node& n = nodes[node_of(r)];
      // The round is part of the key, as in card1-3, so a get in round 1 cannot be satisfied by
      // what round 0 left in the store.
      const std::string put = "cmd=put kvsname=kvs_test key=card" + std::to_string(round) + "-" +
                              std::to_string(r) + " value=addr" + std::to_string(r);
      ASSERT_EQ(n.ask(r, put), "cmd=put_result rc=0");
      EXPECT_EQ(n.ask(r, "cmd=barrier_in"), "") << "released early";
      EXPECT_EQ(n.server.phase(r), TaskPhase::in_barrier);
      // Only the node's last task makes it send its entry.
      EXPECT_EQ(n.events.entries.size(), static_cast<std::size_t>(round + (r % 8 == 7 ? 1 : 0)));
    }
    std::string release;
    for (int n = 0; n < 2; ++n) {
      std::string error;
      // Entries are kept from round to round, so the one of this round is at index round. Node 0
      // brings 8 of the 16 tasks and has to wait; node 1 completes the job.
      const auto result = job.enter(n, nodes[n].events.entries.at(static_cast<std::size_t>(round)), &error);
      EXPECT_EQ(result, n == 0 ? JobBarrier::Result::waiting : JobBarrier::Result::complete) << error;
    }
    release = job.release();
    // The release carries this round's puts only.
    std::string error;
    const auto decoded = decode_release(release, &error);
    ASSERT_TRUE(decoded) << error;
    EXPECT_EQ(decoded->round, static_cast<std::uint32_t>(round));
    EXPECT_EQ(decoded->puts.size(), 16u);
    // Both nodes take the same release, and must do so before any of their tasks gets its
    // barrier_out.
    for (Node& n : nodes) ASSERT_TRUE(n.server.release_barrier(release, &error)) << error;
    for (int r = 0; r < 16; ++r) {
      Node& n = nodes[node_of(r)];
      // An empty send feeds no bytes and only collects what the release has put into the output.
      EXPECT_EQ(n.send(r, ""), "cmd=barrier_out rc=0\n");
      // Rank 3 asks for the card of rank 12, for example: a value put on the other node, which can
      // have come only with the release.
      const int other = 15 - r;  // a rank on the other node
      EXPECT_EQ(n.ask(r, "cmd=get kvsname=kvs_test key=card" + std::to_string(round) + "-" + std::to_string(other)),
                "cmd=get_result rc=0 value=addr" + std::to_string(other));
    }
  }
  // Two rounds of 16 puts add up here, although each release carried only 16.
  EXPECT_EQ(job.store().size(), 32u);
  EXPECT_EQ(nodes[0].server.store(), nodes[1].server.store());
  EXPECT_TRUE(nodes[0].events.errors.empty());
  EXPECT_TRUE(nodes[1].events.errors.empty());
}

TEST(PmiBarrier, AGetBeforeTheBarrierSeesOnlyTheNodesOwnPuts) {
  Node a, b;
  a.server.add_task(0, 0);
  b.server.add_task(1, 0);
  a.ask(0, "cmd=put kvsname=kvs_test key=x value=1");
  EXPECT_EQ(a.ask(0, "cmd=get kvsname=kvs_test key=x"), "cmd=get_result rc=0 value=1");
  // Node b has no connection to a but the barrier, and nobody entered it. The missing key is an
  // ordinary answer, not an error.
  EXPECT_EQ(b.ask(1, "cmd=get kvsname=kvs_test key=x"), "cmd=get_result rc=-1 msg=key_not_found");
}

TEST(PmiBarrier, BadReleasesChangeNothing) {
  Node node;
  node.server.add_task(0, 0);
  std::string error;
  // Round 0 is the right number, but the node has sent no entry that this could release.
  EXPECT_FALSE(node.server.release_barrier(encode_release(0, {}), &error));
  EXPECT_NE(error.find("no barrier entry"), std::string::npos) << error;
  node.ask(0, "cmd=barrier_in");
  // The second barrier_in is refused at once and does not cancel the first: the task is still in
  // the barrier further down.
  EXPECT_EQ(node.ask(0, "cmd=barrier_in"), "cmd=barrier_out rc=-1 msg=already_in_barrier");
  // The node waits for round 0. Were this release taken, the task would leave the barrier early
  // and "k" would be in the store.
  EXPECT_FALSE(node.server.release_barrier(encode_release(1, {{"k", "v"}}), &error));
  EXPECT_NE(error.find("round 1"), std::string::npos) << error;
  EXPECT_FALSE(node.server.release_barrier("\x01\x02", &error));
  EXPECT_EQ(node.server.phase(0), TaskPhase::in_barrier);
  EXPECT_EQ(node.server.store().count("k"), 0u);
  // The proper release still works, so none of the refused ones moved the round on.
  EXPECT_TRUE(node.server.release_barrier(encode_release(0, {{"k", "v"}}), &error)) << error;
  EXPECT_EQ(node.send(0, ""), "cmd=barrier_out rc=0\n");
}

TEST(PmiBarrier, TheJobBarrierRefusesEntriesThatCannotBe) {
  JobBarrier job(4);
  std::string error;
  auto entry = [](std::uint32_t round, std::uint32_t tasks) { return encode_entry({round, tasks, {{"k", "v"}}}); };
  // Node 0 enters with two of the four tasks; the refusals below are measured against this state.
  EXPECT_EQ(job.enter(0, entry(0, 2), &error), JobBarrier::Result::waiting);
  // The text paired with each payload must occur in the error, so a refusal for the wrong reason
  // fails too. The third row would make 2 + 3 = 5 tasks in a job of 4.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {entry(0, 1), "second"},      // node 0 again
      {entry(1, 1), "round"},       // ahead of the job
      {entry(0, 3), "still to enter"},
      {std::string("\x00\x00", 2), "malformed"},
  };
  for (const auto& [payload, why] : refused) {
    // Only the first payload comes from node 0, which has entered already; the others come from
    // node 1, so they cannot be refused for a repeated entry.
    EXPECT_EQ(job.enter(payload == refused[0].first ? 0 : 1, payload, &error), JobBarrier::Result::refused);
    EXPECT_NE(error.find(why), std::string::npos) << error;
  }
  EXPECT_EQ(job.tasks_entered(), 2);
  // Node 1 was refused three times and may still enter: 2 + 2 = 4 completes the round.
  EXPECT_EQ(job.enter(1, entry(0, 2), &error), JobBarrier::Result::complete);
  EXPECT_EQ(job.nodes_entered().size(), 2u);
  // Taking the release closes the round: the number goes to 1 and the count of entered tasks
  // starts again at 0.
  job.release();
  EXPECT_EQ(job.round(), 1u);
  EXPECT_EQ(job.tasks_entered(), 0);
}

}  // namespace
}  // namespace zul::pmi::test
