/*
 * Starts the settings probe through the process runner and turns its text output into maps that
 * tests can compare. run() builds the environment and options, waits for the end and hands the
 * result to parse(): standard output fills vars and env, standard error yields ids. mismatches()
 * looks keys up through the Run accessors, so an absent key compares as a marker text and can
 * itself be expected.
 */
#include "probe_harness.h"
#include "process.h"

#include <sys/wait.h>

#include <regex>
#include <sstream>

namespace probe {

namespace {

constexpr int kTimeoutMs = 10000;

void parse(Run& r) {
  std::istringstream lines(r.out);
  std::string line;
  while (std::getline(lines, line)) {
    const bool is_env = line.rfind("env ", 0) == 0;
    const std::string body = is_env ? line.substr(4) : line;
    // Only the first '=' splits, so "env A=b=c" stores "b=c" under A in env; of two lines with the
    // same key the later wins.
    const size_t eq = body.find('=');
    if (eq == std::string::npos) continue;
    (is_env ? r.env : r.vars)[body.substr(0, eq)] = body.substr(eq + 1);
  }
  static const std::regex id("0031-[AB]?[0-9]{3}");
  for (std::sregex_iterator it(r.err.begin(), r.err.end(), id), end; it != end; ++it)
    r.ids.push_back(it->str());
}

}  // namespace

std::string Run::operator[](const std::string& key) const {
  const auto it = vars.find(key);
  return it == vars.end() ? "<missing>" : it->second;
}

std::string Run::written(const std::string& name) const {
  const auto it = env.find(name);
  return it == env.end() ? "<unwritten>" : it->second;
}

Run run(const Options& o) {
  std::vector<std::string> env = o.env;
  env.push_back("NLSPATH=" ZUL_CATALOG_DIR "/%N");
  env.push_back("LANG=C");
  if (o.child) env.push_back("MP_CHILD=0");
  if (o.keep) env.push_back("ZUL_PROBE_KEEP=1");
  if (!o.version_script.empty()) env.push_back("ZUL_PROBE_VERSION=" + o.version_script);

  zul::test::ProcessOptions p;
  p.program = ZUL_PROBE_PATH;
  p.args = o.args;
  p.env = std::move(env);
  p.drain = zul::test::Drain::kClosed;
  Run r;
  const zul::test::ProcessResult done =
      zul::test::run_process(std::move(p), zul::test::Millis(kTimeoutMs));
  // WEXITSTATUS has a meaning only after a normal exit, so a time-out or a fatal signal gives -1.
  r.status = !done.timed_out && WIFEXITED(done.status) ? WEXITSTATUS(done.status) : -1;
  r.out = done.out;
  r.err = done.err;
  parse(r);
  return r;
}

std::string mismatches(const Run& r, const std::vector<std::string>& expect) {
  std::string bad;
  for (const std::string& e : expect) {
    // Cut at the first '=' as in parse(), so an expected value may hold '=' itself.
    const size_t eq = e.find('=');
    const std::string key = e.substr(0, eq);
    const std::string want = e.substr(eq + 1);
    const std::string got =
        key.rfind("env ", 0) == 0 ? r.written(key.substr(4)) : r[key];
    if (got != want) bad += "  " + key + ": want '" + want + "', got '" + got + "'\n";
  }
  return bad;
}

}  // namespace probe
