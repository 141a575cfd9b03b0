// Build-time generator: reads the message table (catalog/messages.txt) and writes the internal
// header that lists, for every message number, the printf conversions of its text. The
// library's diagnostic calls are checked against that list when they are compiled
// (src/messages/diagnostic_check.h). A text whose conversions cannot be checked (%n, %m,
// positional arguments, an unknown or unfinished conversion) or a line without a known id
// fails the build. The header is rewritten only when the list changes, so editing a text's
// words does not rebuild the library.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "messages/msgid_ranges.h"
#include "printf_conversions.h"

namespace {

std::string read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: gen_conversions MESSAGES OUTPUT\n");
    return 2;
  }
  std::ifstream in(argv[1]);
  if (!in) {
    std::perror(argv[1]);
    return 1;
  }
  std::vector<std::string> kinds(zul::msgid::kCount + 1);
  bool good = true;
  std::string line;
  for (int line_no = 1; std::getline(in, line); ++line_no) {
    if (line.empty() || line[0] == '#') continue;
    const std::string where = std::string(argv[1]) + ":" + std::to_string(line_no) + ": ";
    const size_t blank = line.find(' ');
    const std::string id = line.substr(0, blank);
    const int number = zul::msgid::number_of(id);
    if (blank == std::string::npos || number == 0) {
      std::cerr << where << "expected a known id, one blank and the text\n";
      good = false;
      continue;
    }
    const zul::gen::Conversions c = zul::gen::parse_conversions(line.substr(blank + 1));
    if (!c.ok) {
      std::cerr << where << id << ": " << c.error << "\n";
      good = false;
      continue;
    }
    std::string list;
    for (const std::string& k : c.kinds) list += (list.empty() ? "" : " ") + k;
    kinds[static_cast<size_t>(number)] = list;
  }
  if (!good) return 1;

  std::ostringstream out;
  // No includes: the header is read in front of every library source, before the source's
  // own feature macros.
  out << "// Generated from catalog/messages.txt by gen_conversions: do not edit.\n"
         "// kConversions[n]: the printf conversions of the text of message number n, one per\n"
         "// argument in order, separated by blanks (\"s d\": a text, then an int).\n"
         "#pragma once\n\nnamespace zul::msgid::generated {\n\n"
         "inline constexpr int kNumbers = "
      << kinds.size() - 1 << ";\ninline constexpr const char* kConversions[" << kinds.size()
      << "] = {\n";
  for (size_t n = 0; n < kinds.size(); ++n) out << "    \"" << kinds[n] << "\",\n";
  out << "};\n\n}  // namespace zul::msgid::generated\n";
  if (read_file(argv[2]) == out.str()) return 0;
  std::ofstream file(argv[2], std::ios::binary | std::ios::trunc);
  file << out.str();
  return file.flush() ? 0 : 1;
}
