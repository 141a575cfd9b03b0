// Arbitrary input to the PMI server's two parsers of outside input. The first byte chooses:
// even, the bytes are a task's socket stream, fed to a node server in pieces whose sizes the
// input also gives, with every barrier entry passed through a job barrier and its release
// back; odd, the bytes are a record from the launcher link, decoded as each kind, and what
// decodes as an entry must encode back to the same bytes.
#include <stdint.h>
#include <stdlib.h>

#include <string>
#include <string_view>

#include "pmi/job_barrier.h"
#include "pmi/node_server.h"
#include "pmi/records.h"
#include "pmi/wire_limits.h"

namespace {

struct Loopback : zul::pmi::NodeEvents {
  void barrier_entry(std::string payload) override { pending = std::move(payload); }
  void abort(const zul::pmi::AbortRequest& r) override {
    if (r.exit_code < 0 || r.exit_code > 255) ::abort();
  }
  void protocol_error(int, std::string_view message) override {
    if (message.empty()) ::abort();
  }
  std::string pending;
};

void check_output(std::string_view out) {
  // Every reply is a whole line the client can take.
  std::size_t start = 0;
  while (start < out.size()) {
    const std::size_t nl = out.find('\n', start);
    if (nl == std::string_view::npos || nl + 1 - start > zul::pmi::kReplyMax) ::abort();
    start = nl + 1;
  }
}

void serve(std::string_view in) {
  Loopback events;
  zul::pmi::NodeServer server({"kvs_fuzz", 2, "(vector,(0,1,2))"}, events);
  zul::pmi::JobBarrier job(2);
  server.add_task(0, 0);
  server.add_task(1, 1);
  int rank = 0;
  while (!in.empty()) {
    const std::size_t piece = 1 + static_cast<unsigned char>(in[0]) % 64;
    in.remove_prefix(1);
    const std::string_view bytes = in.substr(0, piece);
    in.remove_prefix(bytes.size());
    server.receive(rank, bytes);
    check_output(server.output(rank));
    server.consume_output(rank, server.output(rank).size());
    if (!events.pending.empty()) {
      std::string error;
      if (job.enter(0, events.pending, &error) != zul::pmi::JobBarrier::Result::complete) ::abort();
      events.pending.clear();
      if (!server.release_barrier(job.release(), &error)) ::abort();
    }
    rank ^= 1;
  }
  server.closed(0);
  server.closed(1);
}

void decode(std::string_view in) {
  std::string error;
  if (const auto entry = zul::pmi::decode_entry(in, &error)) {
    if (zul::pmi::encode_entry(*entry) != in) ::abort();
  }
  zul::pmi::decode_release(in, &error);
  zul::pmi::decode_store(in, &error);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 60000) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    serve(in);
  } else {
    decode(in);
  }
  return 0;
}
