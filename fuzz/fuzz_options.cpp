// zul's own options and the job's command lines: the scan of the options in front of the
// program (with the spellings from other launchers rewritten), zul's own options after the
// settings parse, and the command lines of every task, from a command file in MPMD. Whatever
// the command line or the file holds, zul may refuse it with a message, but must not crash,
// rewrite the program's own arguments, or hand a task an empty command line.
//
// Byte 0: bit 0 reads the job as MPMD, bits 1-4 give its number of tasks less one. The rest is
// the command line, its entries separated by NUL bytes (argv[0] is zul's own), then, behind a
// pair of NUL bytes, what the command file holds. The file lives in a directory of its own
// made at start and removed at the end.
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "options.h"
#include "scratch_dir.h"

namespace {

using namespace zul::launcher;

std::string g_dir, g_file;

void remove_dir() {
  unlink(g_file.c_str());
  rmdir(g_dir.c_str());
}

bool write_file(std::string_view text) {
  const int fd = open(g_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = true;
  while (!text.empty()) {
    const ssize_t w = write(fd, text.data(), text.size());
    if (w <= 0) {
      ok = false;
      break;
    }
    text.remove_prefix(static_cast<size_t>(w));
  }
  close(fd);
  return ok;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_dir = zul_fuzz::make_scratch_dir("zul-fuzz-options");
  g_file = g_dir + "/cmdfile";
  atexit(remove_dir);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 20000) return 0;
  const bool mpmd = (data[0] & 1) != 0;
  const int tasks = 1 + ((data[0] >> 1) & 15);
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const size_t split = rest.find(std::string_view("\0\0", 2));
  const std::string_view line = rest.substr(0, split);
  const std::string_view file = split == std::string_view::npos ? std::string_view() : rest.substr(split + 2);

  std::vector<std::string> words = {"zul"};
  for (size_t at = 0; at <= line.size() && !line.empty();) {
    const size_t end = line.find('\0', at);
    words.emplace_back(line.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  const int argc = static_cast<int>(words.size());
  const std::vector<std::string> before = words;

  const Front front = read_front(argc, argv.data());
  if (front.fence >= 0 && std::string_view(argv[front.fence]) != "--") abort();
  // Only -n and -np in front of the fence become -procs; the rest stays as it was typed, and
  // past an empty entry (which is no option) nothing changes.
  bool program_seen = false;
  for (int i = 1; i < argc; ++i) {
    const std::string& was = before[static_cast<size_t>(i)];
    const std::string_view now = argv[static_cast<size_t>(i)];
    if (was != now && (program_seen || (front.fence >= 0 && i > front.fence) || now != "-procs" ||
                       (was != "-n" && was != "-np")))
      abort();
    if (was.empty()) program_seen = true;
  }

  Options o;
  std::string error;
  if (!read_options(argc, argv.data(), o, error)) {
    if (error.empty()) abort();
    return 0;
  }
  if (o.timeout < 0) abort();

  if (mpmd && !write_file(file)) return 0;
  std::vector<std::vector<std::string>> lines;
  std::vector<int> appnums;
  error.clear();
  if (!command_lines(o, tasks, mpmd, g_file.c_str(), lines, appnums, error)) {
    if (error.empty()) abort();
    return 0;
  }
  if (lines.size() != static_cast<size_t>(tasks) || appnums.size() != lines.size()) abort();
  for (size_t t = 0; t < lines.size(); ++t) {
    const std::vector<std::string>& l = lines[t];
    if (l.empty() || appnums[t] < 0) abort();
    // SPMD: every task runs the program as typed, all of application 0; MPMD: the words of a
    // line of the file (quotes may keep blanks and newlines out of them: never a newline).
    if (!mpmd && (l != o.program || appnums[t] != 0)) abort();
    for (const std::string& w : l)
      if (mpmd && w.find('\n') != std::string::npos) abort();
  }
  return 0;
}
