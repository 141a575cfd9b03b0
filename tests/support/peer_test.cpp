// The scripted daemon peer, checked against a fake task that speaks the frame format by hand.
// The frame types here are the fake task's own (fake_task.cpp), not messages of the protocol.
#include "peer.h"

#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace zul::test {
namespace {

using namespace std::chrono_literals;

// Runs a helper program under Peer with a list of step strings that say what it reports, sends,
// waits for or dies of, and checks what Peer observes. The codec tests start no process and
// compare frames with bytes written by hand. The other tests build their options here, start a
// Peer and then take frames in the order of the steps, so a step added in the middle shifts the
// expectations after it.
PeerOptions fake(std::vector<std::string> steps) {
  PeerOptions o;
  o.program = FAKE_TASK;
  o.args = std::move(steps);
  return o;
}

TEST(PeerCodec, HeaderLayoutInHostOrder) {
  struct Case {
    int type, subtype, third;
    std::string payload;
    std::string header;  // the 12 header bytes expected
  };
  // A header opens with the total length, its own 12 bytes included: the one-byte payload "3"
  // gives 0x0d. Three 16-bit fields and two zero bytes follow, low byte first, so the table fits a
  // little-endian host. The explicit length 12 keeps the NULs in the literals.
  const Case cases[] = {
      {5, 3, -1, "3", std::string("\x0d\0\0\0\x05\0\x03\0\xff\xff\0\0", 12)},
      {62, 0, -2, "", std::string("\x0c\0\0\0\x3e\0\0\0\xfe\xff\0\0", 12)},
      // only the low 16 bits of each field travel
      {0x12345, -32768, 65535, "ab", std::string("\x0e\0\0\0\x45\x23\0\x80\xff\xff\0\0", 12)},
  };
  for (const Case& c : cases) {
    const std::string raw = encode_frame(c.type, c.subtype, c.third, c.payload);
    EXPECT_EQ(raw.substr(0, 12), c.header) << "type " << c.type;
    EXPECT_EQ(raw.substr(12), c.payload);
    Frame f;
    // The result is the number of bytes the frame took, here the whole input.
    ASSERT_EQ(decode_frame(raw, f), static_cast<long>(raw.size()));
    EXPECT_EQ(f.type, static_cast<int16_t>(c.type));
    EXPECT_EQ(f.subtype, static_cast<int16_t>(c.subtype));
    EXPECT_EQ(f.third, static_cast<int16_t>(c.third));  // sign-extended: 65535 reads as -1
    EXPECT_EQ(f.raw, raw);
  }
}

TEST(PeerCodec, ShortAndImpossibleInput) {
  Frame f;
  const std::string whole = encode_frame(1, 2, 3, "xyz");
  // The frame is 12 + 3 = 15 bytes long. 11 bytes cut the header and 14 cut the payload; both give
  // 0, meaning more input is needed.
  EXPECT_EQ(decode_frame(whole.substr(0, 11), f), 0);
  EXPECT_EQ(decode_frame(whole.substr(0, 14), f), 0);
  // A length of 11 is less than the header itself, so no further input could complete it: -1, not
  // 0.
  EXPECT_EQ(decode_frame(std::string("\x0b\0\0\0\0\0\0\0\0\0\0\0", 12), f), -1);
}

TEST(PeerStart, EnvironmentArgumentsAndDescriptors) {
  char dir[] = "/tmp/zul_peer_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  setenv("MP_PROCS", "17", 1);  // a setting in the test's own environment stays out of the task
  PeerOptions o = fake({"env:MP_CHILD", "env:MP_PIPE_IN", "env:MP_PIPE_OUT", "env:MP_STDIN_DESC",
                        "env:MP_STDOUT_DESC", "env:MP_STDERR_DESC", "env:NLSPATH", "env:EXTRA",
                        "env:MP_PROCS", "env:MP_INFOLEVEL", "cwd", "fds", "umask", "argv",
                        "sigpipe", "rlimit"});
  o.task = 3;
  o.argv0 = "task";
  o.cwd = dir;
  o.umask_value = 027;
  o.core_limit = 0;
  // Of two entries for one name the later wins, so the task reports "two". MP_INFOLEVEL is named
  // here and gets through, while MP_PROCS, set just in the test's environment, reads as unset.
  o.env = {{"EXTRA", "one"}, {"MP_INFOLEVEL", "4"}, {"EXTRA", "two"}};
  Peer p(std::move(o));
  ASSERT_TRUE(p.start());
  // Cleared after start() so that the variable was present while the task was being created, and
  // is gone for later tests in this process.
  unsetenv("MP_PROCS");
  const std::string args = "task|env:MP_CHILD|env:MP_PIPE_IN|env:MP_PIPE_OUT|env:MP_STDIN_DESC|"
                           "env:MP_STDOUT_DESC|env:MP_STDERR_DESC|env:NLSPATH|env:EXTRA|"
                           "env:MP_PROCS|env:MP_INFOLEVEL|cwd|fds|umask|argv|sigpipe|rlimit";
  // One row per step, in step order. The first "3" is o.task, and the argv row starts with argv0
  // in place of the program's path.
  const std::pair<int, std::string> want[] = {
      {50, "3"},       {50, "5"},    {50, "6"},
      {50, "7"},       {50, "8"},    {50, "9"},
      {50, catalog_nlspath()},       {50, "two"},
      {50, "<unset>"}, {50, "4"},    {51, dir},
      {52, "ok"},      {53, "027"},  {54, args},
      {57, "default"}, {56, "0"},
  };
  for (const auto& [type, payload] : want) EXPECT_TRUE(p.expect_frame(type, 0, -1, payload));
  EXPECT_TRUE(p.expect_exit(0));
  EXPECT_TRUE(p.expect_control_eof());
  rmdir(dir);
}

TEST(PeerStart, RemovedVariablesAndOtherDescriptorNumbers) {
  PeerOptions o = fake({"env:MP_CHILD", "env:MP_PIPE_OUT", "fds"});
  // Removes a variable that the peer sets by default, as the previous test shows.
  o.unset = {"MP_CHILD"};
  o.pipe_out_fd = 12;
  o.stdin_copy_fd = 3;
  Peer p(std::move(o));
  ASSERT_TRUE(p.start());
  EXPECT_TRUE(p.expect_frame(50, 0, -1, "<unset>"));
  EXPECT_TRUE(p.expect_frame(50, 0, -1, "12"));
  EXPECT_TRUE(p.expect_frame(52, 0, -1, "ok"));
  EXPECT_TRUE(p.expect_exit(0));
}

TEST(PeerStart, FailuresAreReported) {
  PeerOptions missing = fake({});
  missing.program = "/nonexistent/task";
  Peer a(missing);
  auto r = a.start();
  EXPECT_FALSE(r);
  // The reason must come from the failed exec itself, not just be a general failure.
  EXPECT_NE(std::string(r.message()).find("No such file"), std::string::npos) << r.message();

  PeerOptions bad_dir = fake({});
  bad_dir.cwd = "/nonexistent/dir";
  Peer b(bad_dir);
  EXPECT_FALSE(b.start());
}

TEST(PeerFrames, RawBytesNulAndReassembly) {
  // The fields after the step name are type, subtype, third and payload. framenul adds a NUL to
  // its payload, so "hi" travels as 3 bytes and the raw frame is 15 long.
  Peer p(fake({"frame:5:3:-1:3", "framenul:21:-7:-2:hi", "split:62:1:-1:", "frame:7:0:0:x"}));
  ASSERT_TRUE(p.start());
  Frame f;
  ASSERT_TRUE(p.read_frame(f));
  EXPECT_EQ(f.raw, encode_frame(5, 3, -1, "3"));
  ASSERT_TRUE(p.expect_frame(21, -7, -2, std::string_view("hi\0", 3), &f));
  EXPECT_EQ(f.raw.size(), 15u);
  EXPECT_TRUE(p.expect_frame(62, 1, -1, ""));  // came in two writes, cut inside the header
  EXPECT_TRUE(p.expect_frame(kAny, kAny, kAny));
  EXPECT_TRUE(p.expect_exit(0));
}

TEST(PeerFrames, MismatchMessagesAreReadable) {
  Peer p(fake({"frame:5:3:-1:abc", "frame:5:3:-1:abc"}));
  ASSERT_TRUE(p.start());
  // Type, third and payload differ and subtype agrees, so the message must give a wanted value for
  // those three and none for subtype. The frame is used up despite the mismatch, which is why the
  // task sends a second one.
  auto r = p.expect_frame(6, 3, -2, "abd");
  ASSERT_FALSE(r);
  const std::string m = r.message();
  for (const char* part : {"type 5 (want 6)", "third -1 (want -2)", "payload \"abc\" (want \"abd\")"})
    EXPECT_NE(m.find(part), std::string::npos) << m;
  EXPECT_EQ(m.find("subtype 3 (want"), std::string::npos) << m;
  // An empty optional payload, {}, accepts the "abc" that arrives; "" would demand an empty one.
  EXPECT_TRUE(p.expect_frame(5, kAny, kAny, {}));
  EXPECT_TRUE(p.expect_exit(0));
  // Both frames have been taken and the task has ended, so the read meets end of file.
  r = p.expect_frame(5, 3, -1);
  EXPECT_FALSE(r);
  EXPECT_NE(std::string(r.message()).find("end of file"), std::string::npos) << r.message();
}

TEST(PeerFrames, SendingWholeDribbledAndClosed) {
  // Each echo step answers one frame with 100 added to its type: 5 comes back as 105 and -3 as 97.
  Peer p(fake({"echo", "echo", "echo", "waiteof"}));
  ASSERT_TRUE(p.start());
  ASSERT_TRUE(p.send_frame(5, 0, 5, "5"));
  EXPECT_TRUE(p.expect_frame(105, 0, 5, "5"));
  ASSERT_TRUE(p.send_dribbled(encode_frame(-3, 2, -1, std::string("ab\0", 3))));
  EXPECT_TRUE(p.expect_frame(97, 2, -1, std::string("ab\0", 3)));
  // Two frames go out in one write, but one echo step is left. It answers the first, and the
  // silence checked below shows that the second gets no reply.
  ASSERT_TRUE(p.send_raw(encode_frame(4, 1, 1) + encode_frame(8, 8, 8, "tail")));
  EXPECT_TRUE(p.expect_frame(104, 1, 1, ""));
  EXPECT_TRUE(p.expect_no_frame(50ms));
  // The last step waits for this end of file; without the close the task would not finish.
  p.close_control_in();
  EXPECT_TRUE(p.expect_frame(99, 0, -1, "eof"));
  EXPECT_TRUE(p.expect_exit(0));
  EXPECT_FALSE(p.send_frame(1, 1, 1)) << "sending on a closed pipe must fail";
}

TEST(PeerFrames, NoFrameAndEndOfFile) {
  Peer p(fake({"sleep:200", "frame:9:9:9:late"}));
  ASSERT_TRUE(p.start());
  // The 20 ms window ends well inside the 200 ms the task sleeps. The next call then waits for end
  // of file, gets the late frame instead and must name it.
  EXPECT_TRUE(p.expect_no_frame(20ms));
  auto r = p.expect_control_eof();
  EXPECT_FALSE(r);
  EXPECT_NE(std::string(r.message()).find("type 9"), std::string::npos) << r.message();
  EXPECT_TRUE(p.expect_exit(0));
}

TEST(PeerTimeouts, ReadsAndWaitsAreBounded) {
  PeerOptions o = fake({"frame:1:0:0:", "hang"});
  o.timeout = 5s;
  Peer p(std::move(o));
  ASSERT_TRUE(p.start());
  Frame f;
  EXPECT_TRUE(p.read_frame(f));
  const auto t0 = std::chrono::steady_clock::now();
  // The explicit 100 ms overrides the 5 s default. Three such waits take about 0.3 s, and the 3 s
  // bound below is less than one default wait, so a call that ignored its argument would show.
  auto r = p.read_frame(f, 100ms);
  EXPECT_FALSE(r);
  EXPECT_NE(std::string(r.message()).find("timed out"), std::string::npos) << r.message();
  EXPECT_FALSE(p.wait_stdout("never", 100ms));
  ExitStatus st;
  EXPECT_FALSE(p.wait_exit(st, 100ms));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  EXPECT_FALSE(p.running());
  EXPECT_EQ(st.signal, SIGKILL);
  // Signal 0 just probes for the pid. An unreaped zombie would still be found, so -1 shows that
  // the task was reaped as well as killed.
  EXPECT_EQ(kill(p.pid(), 0), -1) << "the timed-out task must be gone";
}

TEST(PeerTimeouts, DestructorKillsAndReaps) {
  pid_t pid;
  {
    Peer p(fake({"hang"}));
    ASSERT_TRUE(p.start());
    // Kept outside the block because the Peer is destroyed at its closing brace.
    pid = p.pid();
  }
  EXPECT_EQ(kill(pid, 0), -1);
}

TEST(PeerStreams, OutputErrorAndInput) {
  Peer p(fake({"out:hello\n", "err:oops\n", "stdin", "flood:300000", "out:end"}));
  ASSERT_TRUE(p.start());
  EXPECT_TRUE(p.wait_stdout("hello"));
  EXPECT_TRUE(p.wait_stderr("oops\n"));
  ASSERT_TRUE(p.write_stdin("line one\n"));
  // The stdin step reports its input after end of file, so the close has to come before the frame
  // is expected.
  p.close_stdin();
  EXPECT_TRUE(p.expect_frame(55, 0, -1, "line one\n"));
  EXPECT_TRUE(p.expect_exit(0));  // 300000 bytes of output do not stall the task
  const std::string out = p.stdout_text();
  // "hello\n" is 6 bytes and "end" is 3, so 300009 in all; a lost or repeated chunk changes the
  // sum.
  EXPECT_EQ(out.size(), 6 + 300000 + 3u);
  EXPECT_EQ(out.substr(out.size() - 3), "end");
  EXPECT_EQ(p.stderr_text(), "oops\n");
  auto r = p.wait_stderr("absent");
  EXPECT_FALSE(r);
  EXPECT_NE(std::string(r.message()).find("end of file"), std::string::npos) << r.message();
}

TEST(PeerExit, StatusesAndSignals) {
  struct Case {
    std::string step;
    bool exited;
    int value;
  };
  const Case cases[] = {{"exit:0", true, 0},      {"exit:1", true, 1},
                        {"exit:255", true, 255},  {"signal:15", false, SIGTERM},
                        {"signal:9", false, SIGKILL}};
  for (const Case& c : cases) {
    Peer p(fake({c.step}));
    ASSERT_TRUE(p.start());
    if (c.exited) {
      EXPECT_TRUE(p.expect_exit(c.value)) << c.step;
      // Asking for the other kind of ending must fail, also when the status has already been
      // collected.
      EXPECT_FALSE(p.expect_signal(SIGTERM)) << c.step;
    } else {
      EXPECT_TRUE(p.expect_signal(c.value, false)) << c.step;
      EXPECT_FALSE(p.expect_exit(0)) << c.step;
    }
  }
}

TEST(PeerExit, CoreDumpIsReported) {
  // If the file cannot be read, line stays empty and the check on the core flag is skipped.
  std::ifstream pattern("/proc/sys/kernel/core_pattern");
  std::string line;
  std::getline(pattern, line);
  char dir[] = "/tmp/zul_peer_core_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  PeerOptions none = fake({"signal:6"});
  none.core_limit = 0;
  Peer a(none);
  ASSERT_TRUE(a.start());
  EXPECT_TRUE(a.expect_signal(SIGABRT, false));

  PeerOptions o = fake({"signal:11"});
  // 64 << 20 is 67108864 bytes, 64 MiB.
  o.core_limit = 64L << 20;
  o.cwd = dir;
  Peer b(o);
  ASSERT_TRUE(b.start());
  ExitStatus st;
  ASSERT_TRUE(b.wait_exit(st));
  EXPECT_EQ(st.signal, SIGSEGV);
  // Where cores go is the machine's choice; a plain pattern puts them in the task's directory.
  // The sanitizers turn core dumps off in the programs they build.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  line.clear();
#endif
  // A prefix test: "core" or "core.%p" passes, while a pattern starting with a pipe or a path does
  // not.
  if (line.rfind("core", 0) == 0) {
    EXPECT_TRUE(st.core) << st.describe();
  }
  std::error_code ec;
  // The directory may hold a core file by now, so a plain rmdir could fail.
  std::filesystem::remove_all(dir, ec);
  EXPECT_FALSE(ec) << dir << ": " << ec.message();
}

}  // namespace
}  // namespace zul::test
