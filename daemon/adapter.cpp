// This node's adapter information, in the layouts the link header documents.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "daemon.h"
#include "zul/channel.h"

namespace zul::zuld {
namespace {

// IPv4 addresses of the node's interfaces that are up, loopback last.
std::vector<in_addr> addresses() {
  std::vector<in_addr> found, loopback;
  ifaddrs* list = nullptr;
  // If the interface list cannot be read, the result is empty: the text form is then a lone NUL
  // and the binary form a count of 0.
  if (getifaddrs(&list) == 0) {
    for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
      // An interface without an address has a null ifa_addr, so that test must precede the
      // family's.
      if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
      in_addr a;
      memcpy(&a, &reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr, sizeof a);
      (ntohl(a.s_addr) >> 24 == 127 ? loopback : found).push_back(a);
    }
    freeifaddrs(list);
  }
  found.insert(found.end(), loopback.begin(), loopback.end());
  return found;
}

// Appends the four bytes in host order, unswapped.
void put32(std::string& out, int32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); }

}  // namespace

// The bytes built here go to the task as the reply's payload; a type without a case yields an
// empty one.
std::string adapter_info(const Daemon& d, int type) {
  std::string out;
  switch (type) {
    case SSM_US_INFO_1: {
      out = std::to_string(d.node_index) + ";" + d.node_name + ";";
      for (size_t i = 0; i < d.tasks.size(); ++i)
        out += (i > 0 ? "," : "") + std::to_string(d.tasks[i].number);
      // Appended as a character, so the NUL counts in the payload's size: node 1 named n1 with
      // tasks 4 and 5 gives "1;n1;4,5" and a NUL, 9 bytes.
      out += '\0';
      break;
    }
    case SSM_US_INFO_2: {
      const std::vector<in_addr> a = addresses();
      for (size_t i = 0; i < a.size(); ++i) {
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &a[i], text, sizeof text);
        out += (i > 0 ? ";" : "") + std::string(text);
      }
      out += '\0';
      break;
    }
    case SSM_US_INFO_3:
      put32(out, d.node_index);
      put32(out, d.job_size);
      put32(out, static_cast<int32_t>(d.tasks.size()));
      for (const Task& t : d.tasks) put32(out, t.number);
      break;
    case SSM_US_INFO_4: {
      const std::vector<in_addr> a = addresses();
      put32(out, static_cast<int32_t>(a.size()));
      // Unlike the count before them, the addresses stay in network order.
      for (const in_addr& x : a) out.append(reinterpret_cast<const char*>(&x.s_addr), 4);
      break;
    }
    default:
      break;
  }
  return out;
}

}  // namespace zul::zuld
