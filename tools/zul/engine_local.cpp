// The engines by name. "local" runs zuld on this machine; the remote ones are in
// engine_remote.cpp. All of them hand back the daemon's standard input and output as the link.
#include "engine.h"
#include "engine_remote.h"
#include "engine_spawn.h"

namespace zul::launcher {
namespace {

bool start_local(const std::string& zuld_path, const std::string& /*node*/, EngineStart& out,
                 std::string& why) {
  out.here = true;
  return spawn_with_stream("the node daemon", {zuld_path}, out, why);
}

constexpr Engine kLocalEngine{"local", start_local};

}  // namespace

const Engine* find_engine(const std::string& name) {
  for (const Engine* e : {&kLocalEngine, &kSshEngine, &kSlurmEngine})
    if (name == e->name) return e;
  return nullptr;
}

}  // namespace zul::launcher
