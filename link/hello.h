// The first message each way on the link: zul's hello, which describes the node's share of the
// job, and zuld's hello back. One encoder and one checked decoder per message, shared by both
// programs, so the two sides cannot disagree on a field.
//
//   hello   = version NUL fields
//   version = "zul-link N" (kLinkName, a blank, kLinkVersion in decimal)
//   fields  = { name NUL length:u32 value[length] }*      (length little-endian)
//
// The version comes first, in a form every version can read, and is checked before any field is
// looked at: a peer of another version is named with its version, and nothing else of its
// message is used. Fields are named: a decoder skips names it does not know (a newer peer of
// the same version may add some), refuses a message that lacks a required field, repeats a
// single one, or holds a value it cannot use, and says which. A field named more than once is a
// list (every task, every environment entry, every argument); a task is a record of fields of
// its own, nested as one field's value.
//
// Hello fields (zul -> zuld):
//   secret   the job's secret, presented back in the hello back
//   node     this node's index, 0 .. nodes-1           nodes  how many nodes the job has
//   size     the job's tasks, 1 .. kMaxTasks           trace  "1": copy control frames to zul
//   coredir  the core-directory setting                stdin  -1 all, -9 none, N task N only
//   workdir  the directory every task starts in (absolute)
//   env      one "NAME=value" every task of the node gets (repeated, in order)
//   task     one task of the node (repeated), a record of:
//              number  its task number     arg     its program, then each argument (repeated)
//              appnum  its command line's index (PMI)
//              stdout, stderr  the file its standard output or error goes to, absolute
//                      (optional: without it the stream goes to zul)
//   pmi_space, pmi_mapping  the PMI key/value space's name and the process mapping (both or
//            neither: with them every task gets a PMI socket)
//   relay_rsh     the remote shell's words this node starts the nodes it carries with
//   relay_zuld    the zuld those run (absolute)        relay_parallel  how many start at once
//   child    one node this zuld starts and relays (repeated; see kRouted), a record of:
//              node  its index                         host  its host name
//            (the relay fields are required with a child)
// Hello back fields (zuld -> zul):
//   host     the node's name                           secret  the secret from the hello
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zul::link {

struct HelloTask {
  int number = 0;
  std::vector<std::string> argv;  // program first; never empty in a decoded hello
  int appnum = 0;
  std::string stdout_file;  // "" : the stream goes to zul
  std::string stderr_file;
};

struct HelloChild {
  int node = 0;
  std::string host;
};

struct Hello {
  std::string secret;
  int node_index = 0;
  int node_count = 1;
  int job_size = 1;
  bool trace = false;
  std::string coredir = "coredir";
  int stdin_mode = -1;
  std::string workdir = "/";
  std::vector<std::string> env;
  std::vector<HelloTask> tasks;
  bool pmi = false;
  std::string pmi_space;
  std::string pmi_mapping;
  std::vector<HelloChild> children;
  std::string relay_rsh;
  std::string relay_zuld;
  int relay_parallel = 0;
};

struct HelloBack {
  std::string host;
  std::string secret;
};

// Why a message was not taken: `version` is the peer's link version when it differs from
// kLinkVersion (-1 when the message names none), else kLinkVersion and `why` says what is
// wrong with it.
struct HelloFault {
  int version = 0;
  std::string why;
};

std::string encode_hello(const Hello& hello);
std::string encode_hello_back(const HelloBack& back);

// Each returns nothing and fills *fault when the payload is not a message of its kind that
// this side can use.
std::optional<Hello> decode_hello(std::string_view payload, HelloFault* fault);
std::optional<HelloBack> decode_hello_back(std::string_view payload, HelloFault* fault);

// The link version a hello or hello back names, -1 when it names none.
int hello_version(std::string_view payload);

}  // namespace zul::link
