// The job's published names (MPI_Publish_name and its kin): service name -> port name, one
// store per job, shared by every interface that serves name requests (PMI-1's and PMIx's),
// so a name published through one is found through the other. The store holds both to the
// bounds PMI-1's line protocol sets (a 63-byte service, an 899-byte port) and bounds how many
// names it keeps.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>

namespace zul::launcher {

class NameStore {
 public:
  // More names than this in one job is taken for a runaway program, not a use.
  static constexpr std::size_t kMaxNames = 1024;

  enum class Result {
    ok,
    taken,      // publish: the service already has a port
    not_found,  // lookup, unpublish: nobody published the service (or it was withdrawn)
    full,       // publish: kMaxNames names are published
    too_long,   // publish: the service or the port is longer than a PMI-1 task could read
  };

  Result publish(std::string_view service, std::string_view port);
  // On ok, port is the published port.
  Result lookup(std::string_view service, std::string& port) const;
  Result unpublish(std::string_view service);

  std::size_t size() const { return names_.size(); }

 private:
  std::map<std::string, std::string, std::less<>> names_;
};

// A single word for the client's reply (name_taken, name_not_found, name_store_full).
const char* result_word(NameStore::Result r);

}  // namespace zul::launcher
