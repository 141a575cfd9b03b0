// The job-wide meetings: the finalize barrier, and the UDP and device exchanges in which every
// task deposits a record and each request is answered with all of them in task order once
// all are in. A meeting that can no longer complete because a task it waits for has ended
// ends the job instead of leaving the others waiting for ever.
//
// What a task can make zul hold is bounded: the callers use a handful of instances and
// handles and small records, so a deposit or request past these bounds is refused and the
// task named; its thread waits for an answer that does not come, and the job goes on.
#include <stdint.h>

#include <algorithm>
#include <memory>
#include <string>

#include "channel/reply_text.h"
#include "job.h"
#include "zul/channel.h"

namespace zul::launcher {
namespace {

constexpr size_t kMaxKeys = 256;               // instances (UDP) or handles (device) per job
constexpr uint64_t kMaxRecordBytes = 32u << 20;  // of all deposits of one kind
constexpr uint8_t kMaxWaitsPerTask = 64;         // requests of one task waiting in an exchange
constexpr int kComplaintsSaid = 5;

const char* kind_of(int reply_type) {
  return reply_type == SSM_UDP_INFO ? "UDP instance " : "device handle ";
}

uint64_t record_bytes(const std::map<int, Exchange>& table) {
  uint64_t sum = 0;
  for (const auto& [key, e] : table) sum += e.bytes;
  return sum;
}

// The exchange of key, or nullptr (the task told why) when a new one would pass the bound.
Exchange* exchange_for(Job& j, std::map<int, Exchange>& table, int task, int key, int reply_type) {
  if (table.size() >= kMaxKeys && table.find(key) == table.end()) {
    complain(j, task, "zul: " + j.where(task) + " used more than " + std::to_string(kMaxKeys) + " " +
                          (reply_type == SSM_UDP_INFO ? "UDP instances" : "device handles") +
                          "; refused " + kind_of(reply_type) + std::to_string(key));
    return nullptr;
  }
  Exchange& e = table[key];
  if (e.records.size() != static_cast<size_t>(j.size)) {
    e.records.resize(static_cast<size_t>(j.size));
    e.waits_of.resize(static_cast<size_t>(j.size));
  }
  return &e;
}

// The leading number of a deposit or request ("%d:..."); false when there is none.
bool leading_key(std::string_view payload, int& key) {
  const char* end = payload.data() + payload.size();
  const char* colon = payload.data();
  while (colon < end && *colon != ':') ++colon;
  return reply::leading_int(payload.data(), colon, key);
}

// The first task that has ended without its record, which the exchange can now never have;
// -1 when there is none.
int ended_without_record(const Job& j, const Exchange& e) {
  if (e.deposited == j.size) return -1;
  for (int t = 0; t < j.size; ++t)
    if (!e.records[static_cast<size_t>(t)] && j.tasks[static_cast<size_t>(t)].ended) return t;
  return -1;
}

std::string table_name(const Job& j, const std::map<int, Exchange>* table) {
  return table == &j.udp ? "UDP address for instance " : "device information for handle ";
}

std::string broken_exchange(int task, const std::string& what, int key) {
  return "zul: task " + std::to_string(task) + " ended without depositing its " + what +
         std::to_string(key) + ", which other tasks wait for; ending the job";
}

std::string udp_reply(int key, const Exchange& e) {
  std::string r = std::to_string(key);
  r.reserve(r.size() + static_cast<size_t>(e.bytes) + e.records.size() + 1);
  for (const auto& rec : e.records) {
    r += ';';
    r += *rec;
  }
  r += '\0';
  return r;
}

std::string dev_reply(int key, const Exchange& e) {
  std::string r = std::to_string(key) + ";";
  r.reserve(r.size() + static_cast<size_t>(e.bytes) + e.records.size() * 12);
  for (const auto& rec : e.records) {
    r += std::to_string(rec->size());
    r += ':';
    r += *rec;
  }
  return r;
}

// Answers the waiting requests of an exchange once every task has deposited: the reply is
// built once and the node queues share it, however many tasks wait.
void answer(Job& j, int key, Exchange& e, int reply_type) {
  if (e.waiting.empty() || e.deposited != j.size) return;
  const auto r = std::make_shared<const std::string>(reply_type == SSM_UDP_INFO ? udp_reply(key, e)
                                                                                : dev_reply(key, e));
  for (int t : e.waiting) {
    j.set_state(t, State::Running);
    j.deliver_shared(t, reply_type, r);
  }
  e.waiting.clear();
  std::fill(e.waits_of.begin(), e.waits_of.end(), 0);
}

void deposit(Job& j, std::map<int, Exchange>& table, int task, int key, std::string record,
             int reply_type) {
  Exchange* found = exchange_for(j, table, task, key, reply_type);
  if (found == nullptr) return;
  Exchange& e = *found;
  std::optional<std::string>& slot = e.records[static_cast<size_t>(task)];
  const uint64_t before = slot ? slot->size() : 0;
  const uint64_t total = record_bytes(table) - before + record.size();
  if (total > kMaxRecordBytes) {
    // The sizes say which deposit broke the bound and by how much: a deposit of a size the
    // library allows may still be refused when the job's other records fill the room.
    complain(j, task, "zul: " + j.where(task) + " deposited more than the job's " +
                          std::to_string(kMaxRecordBytes >> 20) + " MiB of " +
                          (reply_type == SSM_UDP_INFO ? "UDP" : "device") + " records; refused its deposit of " +
                          std::to_string(record.size()) + " bytes for " + kind_of(reply_type) +
                          std::to_string(key) + ", which would make " + std::to_string(total) + " bytes");
    return;
  }
  e.bytes = e.bytes - before + record.size();
  if (!slot) ++e.deposited;
  slot = std::move(record);
  answer(j, key, e, reply_type);
}

void request(Job& j, std::map<int, Exchange>& table, int task, std::string_view payload,
             int reply_type, const char* what) {
  int key;
  if (!leading_key(payload, key)) {
    complain(j, task, "zul: " + j.where(task) + " sent a " + what + " request without a number; ignored");
    return;
  }
  Exchange* found = exchange_for(j, table, task, key, reply_type);
  if (found == nullptr) {
    j.set_state(task, State::InExchange, kind_of(reply_type) + std::to_string(key) + ", refused");
    return;
  }
  Exchange& e = *found;
  uint8_t& waits = e.waits_of[static_cast<size_t>(task)];
  if (waits >= kMaxWaitsPerTask) {
    complain(j, task, "zul: " + j.where(task) + " asked more than " + std::to_string(kMaxWaitsPerTask) +
                          " times for " + kind_of(reply_type) + std::to_string(key) +
                          " before its answer; refused");
    return;
  }
  ++waits;
  e.waiting.push_back(task);
  j.set_state(task, State::InExchange, kind_of(reply_type) + std::to_string(key), &e);
  answer(j, key, e, reply_type);
  // A task may ask after one whose record it needs has ended.
  if (const int gone = ended_without_record(j, e); gone >= 0 && !e.waiting.empty() && !j.ending)
    fail_job(j, 1, broken_exchange(gone, table_name(j, &table), key));
}

}  // namespace

std::string missing_records(const Job& j, const Exchange& e) {
  std::string out;
  for (int t = 0; t < j.size; ++t) {
    if (e.records[static_cast<size_t>(t)]) continue;
    out += (out.empty() ? "" : ",") + std::to_string(t);
  }
  return out;
}

void complain(Job& j, int task, const std::string& line) {
  int& said = j.tasks[static_cast<size_t>(task)].complaints;
  if (said > kComplaintsSaid) return;
  if (++said <= kComplaintsSaid) {
    say(j, line);
    return;
  }
  say(j, "zul: " + j.where(task) + ": its further protocol errors are not shown");
}

void on_finalize(Job& j, int task) {
  TaskInfo& t = j.tasks[static_cast<size_t>(task)];
  if (!t.at_finalize) {
    t.at_finalize = true;
    ++j.finalize_count;
  }
  j.set_state(task, State::AtFinalize);
  if (j.finalize_count == j.size) {
    // Everyone is in: release them, and the barrier starts afresh for the next round.
    j.finalize_count = 0;
    for (TaskInfo& each : j.tasks) {
      each.at_finalize = false;
      if (each.ended) continue;
      j.set_state(each.number, State::Running);
      j.deliver(each.number, SSM_FINALIZE_REPLY, {});
    }
    return;
  }
  check_broken_waits(j);
}

void on_udp_init(Job& j, int task, std::string_view payload) {
  int key;
  std::string_view text = payload.substr(0, payload.find('\0'));
  if (!leading_key(text, key)) {
    complain(j, task, "zul: " + j.where(task) + " deposited a UDP address without an instance; ignored");
    return;
  }
  deposit(j, j.udp, task, key, std::string(text), SSM_UDP_INFO);
}

void on_udp_request(Job& j, int task, std::string_view payload) {
  request(j, j.udp, task, payload, SSM_UDP_INFO, "UDP information");
}

void on_dev_init(Job& j, int task, std::string_view payload) {
  // "handle:length:" then the bytes.
  int key, length;
  const size_t c1 = payload.find(':');
  const size_t c2 = c1 == std::string_view::npos ? c1 : payload.find(':', c1 + 1);
  if (c2 == std::string_view::npos || !leading_key(payload, key) ||
      !reply::leading_int(payload.data() + c1 + 1, payload.data() + c2, length) || length < 0 ||
      static_cast<size_t>(length) != payload.size() - c2 - 1) {
    complain(j, task, "zul: " + j.where(task) + " deposited malformed device information; ignored");
    return;
  }
  deposit(j, j.dev, task, key, std::string(payload.substr(c2 + 1)), SSM_VO_INFO);
}

void on_dev_request(Job& j, int task, std::string_view payload) {
  request(j, j.dev, task, payload, SSM_VO_INFO, "device information");
}

void check_broken_waits(Job& j) {
  // Only an ended task can break a wait. Every task's entry into a barrier comes here, so with
  // none ended this stays a test, not a pass over the job's tasks (quadratic per barrier).
  if (j.ending || j.ended_tasks == 0) return;
  // While some wait at the barrier, a task that has ended without joining them never will.
  std::string gone;
  for (const TaskInfo& t : j.tasks)
    if (t.ended && !t.at_finalize) gone += (gone.empty() ? "" : ",") + std::to_string(t.number);
  if (j.finalize_count > 0 && !gone.empty()) {
    fail_job(j, 1, "zul: task(s) " + gone + " ended without reaching the finalize barrier that " +
                       std::to_string(j.finalize_count) + " task(s) wait at; ending the job");
    return;
  }
  if (const std::string broke = pmi_barrier_breaker(j); !broke.empty()) {
    fail_job(j, 1, "zul: task(s) " + broke + " ended without finalizing MPI while tasks wait in a "
                   "PMI barrier; ending the job");
    return;
  }
  if (const std::string broke = pmix_fence_breaker(j); !broke.empty()) {
    fail_job(j, 1, "zul: task(s) " + broke + " ended without finalizing MPI; ending the job");
    return;
  }
  for (auto* table : {&j.udp, &j.dev}) {
    for (auto& [key, e] : *table) {
      if (e.waiting.empty()) continue;
      if (const int lost = ended_without_record(j, e); lost >= 0) {
        fail_job(j, 1, broken_exchange(lost, table_name(j, table), key));
        return;
      }
    }
  }
}

}  // namespace zul::launcher
