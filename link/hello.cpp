/*
 * Turns the two opening messages of the link into bytes and back. The encoders write a version
 * text and then named, length-prefixed fields; the decoders check the version, cut the rest into
 * views of the payload, and run a table of rules over them, each rule storing its field in the
 * result struct. Records for tasks and children are nested field lists that go through the same
 * table code. A hello is then checked as a whole, since some values can only be judged against
 * others. Refusals come back as text in the caller's HelloFault, never as a half-filled message.
 */
#include "hello.h"

#include <stdint.h>
#include <stdlib.h>


#include "link_protocol.h"

namespace zul::link {
namespace {

std::string version_text() { return std::string(kLinkName) + " " + std::to_string(kLinkVersion); }

// Appends name, NUL, a four-byte length with the lowest byte first, then the value. "node" with
// value "3" becomes the five bytes of the name and its NUL, 01 00 00 00, and the character 3; a
// 300-byte value has the length bytes 2c 01 00 00. The length lets a value hold NULs, which nested
// records rely on. The shifts make the order the same on every machine.
void put_field(std::string& out, std::string_view name, std::string_view value) {
  out.append(name);
  out.push_back('\0');
  const uint32_t n = static_cast<uint32_t>(value.size());
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((n >> shift) & 0xff));
  out.append(value);
}

void put_number(std::string& out, std::string_view name, int value) {
  put_field(out, name, std::to_string(value));
}

// Both members are views into the payload being decoded, so they are valid only while it is; the
// rules copy what they keep.
struct Field {
  std::string_view name;
  std::string_view value;
};

// Splits fields into names and values, every length checked against what is left.
bool split_fields(std::string_view in, std::vector<Field>& out, std::string& why) {
  while (!in.empty()) {
    const size_t nul = in.find('\0');
    // This also catches stray bytes after the last field, as they hold no NUL to end a name.
    if (nul == std::string_view::npos || nul == 0) {
      why = "a field without a name";
      return false;
    }
    Field f;
    f.name = in.substr(0, nul);
    in.remove_prefix(nul + 1);
    if (in.size() < 4) {
      why = "field '" + std::string(f.name) + "' is cut short";
      return false;
    }
    uint32_t n = 0;
    // The cast to unsigned char matters: where char is signed, a byte such as 0xc8 would otherwise
    // widen to 0xffffffc8 and spoil the bytes above it.
    for (int k = 0; k < 4; ++k) n |= static_cast<uint32_t>(static_cast<unsigned char>(in[static_cast<size_t>(k)])) << (8 * k);
    in.remove_prefix(4);
    // Checked before the value is cut out, because substr would quietly give a shorter value
    // instead of failing. A length of 0 is fine and gives an empty value.
    if (n > in.size()) {
      why = "field '" + std::string(f.name) + "' is cut short";
      return false;
    }
    f.value = in.substr(0, n);
    in.remove_prefix(n);
    out.push_back(f);
  }
  return true;
}

// The message's version, and its fields after it; -1 when it names no version.
int split_version(std::string_view payload, std::string_view& fields) {
  const size_t nul = payload.find('\0');
  if (nul == std::string_view::npos) return -1;
  const std::string_view v = payload.substr(0, nul);
  const std::string prefix = std::string(kLinkName) + " ";
  // At most nine digits are taken, so the number is 999999999 at most and the sum below cannot
  // overflow an int.
  if (!v.starts_with(prefix) || v.size() == prefix.size() || v.size() > prefix.size() + 9) return -1;
  int n = 0;
  for (char c : v.substr(prefix.size())) {
    if (c < '0' || c > '9') return -1;
    n = n * 10 + (c - '0');
  }
  fields = payload.substr(nul + 1);
  return n;
}

// Takes a decimal number that fills the whole text and lies within low..high. Eleven characters
// are enough for "-2147483648". "12x" fails because strtol stops at the x, and "-" because it
// consumes nothing. out is written only on success, so a refused value leaves the default in
// place.
bool to_int(std::string_view text, long low, long high, int& out) {
  if (text.empty() || text.size() > 11) return false;
  const std::string s(text);
  char* end = nullptr;
  const long v = strtol(s.c_str(), &end, 10);
  if (*end != '\0' || v < low || v > high) return false;
  out = static_cast<int>(v);
  return true;
}

// A length-prefixed value can carry a NUL, which would cut the text short wherever it is later
// used as a C string.
bool plain_text(std::string_view text) { return text.find('\0') == std::string_view::npos; }

// One field of a message as the decoder takes it: its name, whether it must be there, whether
// it may repeat, and what takes its value (false: a value it cannot use).
template <class T>
struct Rule {
  const char* name;
  bool required;
  bool repeats;
  bool (*take)(std::string_view value, T& out, std::string& why);
};

// Goes through the rules in table order and, for each, through the fields in message order.
// Repeated fields such as env and arg therefore keep the sender's order, while the order of
// differently named fields does not matter. A field that no rule names is never looked at. out may
// be partly filled on failure, so callers must drop it then.
template <class T, size_t N>
bool apply_rules(std::string_view what, std::string_view fields_bytes, const Rule<T> (&rules)[N],
                 T& out, std::string& why) {
  std::vector<Field> fields;
  if (!split_fields(fields_bytes, fields, why)) {
    why = std::string(what) + ": " + why;
    return false;
  }
  for (const Rule<T>& r : rules) {
    size_t seen = 0;
    for (const Field& f : fields) {
      if (f.name != r.name) continue;
      // The second occurrence is refused before its value is taken, so it cannot overwrite the
      // first.
      if (++seen > 1 && !r.repeats) {
        why = std::string(what) + " names '" + r.name + "' twice";
        return false;
      }
      std::string detail;
      if (!r.take(f.value, out, detail)) {
        // Details nest: a task record without a program gives "the hello has a bad 'task': the
        // task lacks 'arg'".
        why = std::string(what) + " has a bad '" + r.name + "'" + (detail.empty() ? "" : ": " + detail);
        return false;
      }
    }
    if (seen == 0 && r.required) {
      why = std::string(what) + " lacks '" + r.name + "'";
      return false;
    }
  }
  return true;
}

bool take_text(std::string_view v, std::string& out) {
  if (!plain_text(v)) return false;
  out = std::string(v);
  return true;
}

bool take_absolute(std::string_view v, std::string& out, std::string& why) {
  if (!take_text(v, out)) return false;
  if (out.empty() || out[0] != '/') {
    why = "'" + out + "' is not an absolute path";
    return false;
  }
  return true;
}

// arg is both required and repeatable, which is what guarantees a decoded task a non-empty argv.
// The single arguments may be empty strings.
constexpr Rule<HelloTask> kTaskRules[] = {
    {"number", true, false,
     [](std::string_view v, HelloTask& t, std::string&) { return to_int(v, 0, kMaxTasks - 1, t.number); }},
    {"arg", true, true,
     [](std::string_view v, HelloTask& t, std::string&) {
       std::string a;
       if (!take_text(v, a)) return false;
       t.argv.push_back(std::move(a));
       return true;
     }},
    {"appnum", false, false,
     [](std::string_view v, HelloTask& t, std::string&) { return to_int(v, 0, kMaxTasks, t.appnum); }},
    {"stdout", false, false,
     [](std::string_view v, HelloTask& t, std::string& why) { return take_absolute(v, t.stdout_file, why); }},
    {"stderr", false, false,
     [](std::string_view v, HelloTask& t, std::string& why) { return take_absolute(v, t.stderr_file, why); }},
};

constexpr Rule<HelloChild> kChildRules[] = {
    {"node", true, false,
     [](std::string_view v, HelloChild& c, std::string&) { return to_int(v, 0, kMaxTasks - 1, c.node); }},
    {"host", true, false,
     [](std::string_view v, HelloChild& c, std::string&) { return take_text(v, c.host) && !c.host.empty(); }},
};

// Each rule sees only its own value, so the ranges here are the widest that any job allows; limits
// that depend on another field, such as node below nodes, wait for check_hello. A new field needs
// a rule here and a matching put in encode_hello, and must not be required if peers of the same
// version may omit it.
constexpr Rule<Hello> kHelloRules[] = {
    {"secret", true, false,
     [](std::string_view v, Hello& h, std::string&) { return take_text(v, h.secret) && !h.secret.empty(); }},
    {"nodes", true, false,
     [](std::string_view v, Hello& h, std::string&) { return to_int(v, 1, kMaxTasks, h.node_count); }},
    {"node", true, false,
     [](std::string_view v, Hello& h, std::string&) { return to_int(v, 0, kMaxTasks - 1, h.node_index); }},
    {"size", true, false,
     [](std::string_view v, Hello& h, std::string&) { return to_int(v, 1, kMaxTasks, h.job_size); }},
    {"trace", true, false,
     [](std::string_view v, Hello& h, std::string&) {
       h.trace = v == "1";
       return v == "0" || v == "1";
     }},
    {"coredir", true, false, [](std::string_view v, Hello& h, std::string&) { return take_text(v, h.coredir); }},
    {"stdin", true, false,
     [](std::string_view v, Hello& h, std::string&) { return to_int(v, -9, kMaxTasks - 1, h.stdin_mode); }},
    {"workdir", true, false,
     [](std::string_view v, Hello& h, std::string& why) { return take_absolute(v, h.workdir, why); }},
    {"env", false, true,
     [](std::string_view v, Hello& h, std::string&) {
       std::string e;
       if (!take_text(v, e) || e.find('=') == std::string::npos) return false;
       h.env.push_back(std::move(e));
       return true;
     }},
    {"task", false, true,
     [](std::string_view v, Hello& h, std::string& why) {
       HelloTask t;
       if (!apply_rules("the task", v, kTaskRules, t, why)) return false;
       h.tasks.push_back(std::move(t));
       return true;
     }},
    {"pmi_space", false, false,
     [](std::string_view v, Hello& h, std::string&) {
       // The presence of the field switches PMI on, even if the name is empty; check_hello then
       // insists on a mapping.
       h.pmi = true;
       return take_text(v, h.pmi_space);
     }},
    {"pmi_mapping", false, false,
     [](std::string_view v, Hello& h, std::string&) { return take_text(v, h.pmi_mapping); }},
    {"child", false, true,
     [](std::string_view v, Hello& h, std::string& why) {
       HelloChild c;
       if (!apply_rules("the child", v, kChildRules, c, why)) return false;
       h.children.push_back(std::move(c));
       return true;
     }},
    {"relay_rsh", false, false, [](std::string_view v, Hello& h, std::string&) { return take_text(v, h.relay_rsh); }},
    {"relay_zuld", false, false,
     [](std::string_view v, Hello& h, std::string& why) { return take_absolute(v, h.relay_zuld, why); }},
    {"relay_parallel", false, false,
     [](std::string_view v, Hello& h, std::string&) { return to_int(v, 1, 1048576, h.relay_parallel); }},
};

// An empty host or secret decodes here, unlike in a hello, and the secret is not compared with the
// one sent; that is up to the caller.
constexpr Rule<HelloBack> kBackRules[] = {
    {"host", true, false, [](std::string_view v, HelloBack& b, std::string&) { return take_text(v, b.host); }},
    {"secret", true, false, [](std::string_view v, HelloBack& b, std::string&) { return take_text(v, b.secret); }},
};

// What the fields say together, once each is good on its own.
bool check_hello(const Hello& h, std::string& why) {
  if (h.node_index >= h.node_count) {
    why = "node " + std::to_string(h.node_index) + " of " + std::to_string(h.node_count);
    return false;
  }
  // The field's rule lets through everything from -9 up, so the gap is closed here: in a job of 4,
  // the modes -9, -1 and 0 to 3 pass, while -5 and 4 are refused.
  if (h.stdin_mode != -1 && h.stdin_mode != -9 && (h.stdin_mode < 0 || h.stdin_mode >= h.job_size)) {
    why = "standard-input mode " + std::to_string(h.stdin_mode) + " names no task";
    return false;
  }
  for (const HelloTask& t : h.tasks) {
    if (t.number >= h.job_size) {
      why = "task " + std::to_string(t.number) + " in a job of " + std::to_string(h.job_size);
      return false;
    }
  }
  for (const HelloChild& c : h.children) {
    // A node cannot be its own child, and its index must exist in the job.
    if (c.node >= h.node_count || c.node == h.node_index) {
      why = "child node " + std::to_string(c.node) + " of " + std::to_string(h.node_count);
      return false;
    }
  }
  // The rule for relay_parallel takes nothing below 1, so 0 here means the field did not come.
  if (!h.children.empty() && (h.relay_zuld.empty() || h.relay_parallel == 0)) {
    why = "children without the relay's zuld and start count";
    return false;
  }
  // Fails when just one side is there: a space name with no mapping or an empty one, or a mapping
  // without a space name.
  if (h.pmi != !h.pmi_mapping.empty()) {
    why = "a PMI description needs both the space's name and the process mapping";
    return false;
  }
  return true;
}

// The version first: nothing else of a message of another version is looked at.
template <class T, size_t N>
std::optional<T> decode_message(std::string_view what, std::string_view payload, const Rule<T> (&rules)[N],
                                HelloFault* fault) {
  // Stays empty when the version cannot be read; the return below comes before it is used.
  std::string_view fields;
  const int v = split_version(payload, fields);
  fault->version = v;
  if (v != kLinkVersion) {
    fault->why = v < 0 ? "it names no link version" : "it speaks link version " + std::to_string(v);
    return std::nullopt;
  }
  T out;
  if (!apply_rules(what, fields, rules, out, fault->why)) return std::nullopt;
  return out;
}

}  // namespace

// Writes the struct as it stands, without checking it: a hello with an empty secret or a relative
// workdir encodes, and the receiver's decoder refuses it.
std::string encode_hello(const Hello& h) {
  std::string out = version_text();
  out.push_back('\0');
  put_field(out, "secret", h.secret);
  put_number(out, "node", h.node_index);
  put_number(out, "nodes", h.node_count);
  put_number(out, "size", h.job_size);
  put_field(out, "trace", h.trace ? "1" : "0");
  put_field(out, "coredir", h.coredir);
  put_number(out, "stdin", h.stdin_mode);
  put_field(out, "workdir", h.workdir);
  for (const std::string& e : h.env) put_field(out, "env", e);
  for (const HelloTask& t : h.tasks) {
    // A task's fields are built in a string of their own first, because the length in front of the
    // record must be known before its bytes are written.
    std::string rec;
    put_number(rec, "number", t.number);
    for (const std::string& a : t.argv) put_field(rec, "arg", a);
    put_number(rec, "appnum", t.appnum);
    // Left out rather than sent empty, since the decoder takes only absolute paths here and would
    // refuse "".
    if (!t.stdout_file.empty()) put_field(rec, "stdout", t.stdout_file);
    if (!t.stderr_file.empty()) put_field(rec, "stderr", t.stderr_file);
    put_field(out, "task", rec);
  }
  if (h.pmi) {
    put_field(out, "pmi_space", h.pmi_space);
    put_field(out, "pmi_mapping", h.pmi_mapping);
  }
  for (const HelloChild& c : h.children) {
    std::string rec;
    put_number(rec, "node", c.node);
    put_field(rec, "host", c.host);
    put_field(out, "child", rec);
  }
  if (!h.children.empty()) {
    put_field(out, "relay_rsh", h.relay_rsh);
    put_field(out, "relay_zuld", h.relay_zuld);
    put_number(out, "relay_parallel", h.relay_parallel);
  }
  return out;
}

std::string encode_hello_back(const HelloBack& b) {
  std::string out = version_text();
  out.push_back('\0');
  put_field(out, "host", b.host);
  put_field(out, "secret", b.secret);
  return out;
}

std::optional<Hello> decode_hello(std::string_view payload, HelloFault* fault) {
  std::optional<Hello> h = decode_message("the hello", payload, kHelloRules, fault);
  // check_hello words its reason as a description, which the prefix completes: "the hello
  // describes node 4 of 4".
  if (h && !check_hello(*h, fault->why)) {
    fault->why = "the hello describes " + fault->why;
    return std::nullopt;
  }
  return h;
}

std::optional<HelloBack> decode_hello_back(std::string_view payload, HelloFault* fault) {
  return decode_message("the hello back", payload, kBackRules, fault);
}

// Reads only the version text, so it also answers for messages whose fields the decoders would
// refuse.
int hello_version(std::string_view payload) {
  std::string_view fields;
  return split_version(payload, fields);
}

}  // namespace zul::link
