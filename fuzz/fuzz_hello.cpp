// The hello and hello back as the other side's bytes: every input is decoded as both. One that
// decodes must encode to a message that decodes to the same fields, so a decoder that takes
// what the encoder could not have written (or loses a field) shows.
#include <stddef.h>
#include <stdint.h>

#include <cstdlib>
#include <string_view>

#include "hello.h"

namespace {

using zul::link::Hello;
using zul::link::HelloBack;
using zul::link::HelloFault;

bool same(const Hello& a, const Hello& b) {
  if (a.secret != b.secret || a.node_index != b.node_index || a.node_count != b.node_count ||
      a.job_size != b.job_size || a.trace != b.trace || a.coredir != b.coredir || a.stdin_mode != b.stdin_mode ||
      a.workdir != b.workdir || a.env != b.env || a.tasks.size() != b.tasks.size() || a.pmi != b.pmi ||
      a.pmi_space != b.pmi_space || a.pmi_mapping != b.pmi_mapping)
    return false;
  for (size_t k = 0; k < a.tasks.size(); ++k) {
    const auto& x = a.tasks[k];
    const auto& y = b.tasks[k];
    if (x.number != y.number || x.argv != y.argv || x.appnum != y.appnum || x.stdout_file != y.stdout_file ||
        x.stderr_file != y.stderr_file)
      return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  HelloFault fault;
  if (const auto h = zul::link::decode_hello(in, &fault)) {
    HelloFault again;
    const auto back = zul::link::decode_hello(zul::link::encode_hello(*h), &again);
    if (!back || !same(*h, *back)) abort();
  }
  if (const auto b = zul::link::decode_hello_back(in, &fault)) {
    HelloFault again;
    const auto back = zul::link::decode_hello_back(zul::link::encode_hello_back(*b), &again);
    if (!back || back->host != b->host || back->secret != b->secret) abort();
  }
  return 0;
}
