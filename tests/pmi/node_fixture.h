// A node server under test with its events recorded, and the job barrier it answers to.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "pmi/job_barrier.h"
#include "pmi/node_server.h"

namespace zul::pmi::test {

struct RecordedEvents : NodeEvents {
  void barrier_entry(std::string payload) override { entries.push_back(std::move(payload)); }
  void abort(const AbortRequest& request) override { aborts.push_back(request); }
  void finalized(int rank) override { finals.push_back(rank); }
  bool name_request(int rank, NameOp op, std::string_view service, std::string_view port) override {
    names.push_back({rank, op, std::string(service), std::string(port)});
    return true;
  }
  void protocol_error(int rank, std::string_view message) override {
    errors.emplace_back(rank, std::string(message));
  }
  void refused(int rank, std::string_view message) override { notices.emplace_back(rank, std::string(message)); }
  void traffic(int rank, bool to_task, std::string_view line) override {
    lines.push_back(std::to_string(rank) + (to_task ? " < " : " > ") + std::string(line));
  }
  struct NameAsked {
    int rank;
    NameOp op;
    std::string service, port;
  };
  std::vector<NameAsked> names;
  std::vector<std::pair<int, std::string>> notices;
  std::vector<std::string> lines;  // "RANK > request" and "RANK < reply"
  std::vector<std::string> entries;
  std::vector<AbortRequest> aborts;
  std::vector<int> finals;
  std::vector<std::pair<int, std::string>> errors;
};

inline NodeConfig test_config() {
  NodeConfig c;
  c.kvsname = "kvs_test";
  c.universe_size = 16;
  c.process_mapping = "(vector,(0,2,8))";
  return c;
}

struct Node {
  explicit Node(NodeConfig config = test_config()) : server(std::move(config), events) {}
  // Sends bytes as the task would and takes everything the server answered.
  std::string send(int rank, std::string_view bytes) {
    server.receive(rank, bytes);
    std::string out(server.output(rank));
    server.consume_output(rank, out.size());
    return out;
  }
  // One request line; its reply without the newline ("" for none).
  std::string ask(int rank, const std::string& line) {
    std::string out = send(rank, line + "\n");
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  RecordedEvents events;
  NodeServer server;
};

}  // namespace zul::pmi::test
