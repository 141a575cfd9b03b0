// The table-to-gencat conversion: it refuses a broken table with a message naming the fault
// and writes nothing, and what it writes comes out of gencat and catgets exactly as the table
// says, whatever characters a text holds. Also the list of every text's conversions.
#include <gtest/gtest.h>
#include <nl_types.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "messages/msgid_ranges.h"
#include "process.h"

namespace {

namespace fs = std::filesystem;

struct Outcome {
  int status = -1;  // wait status
  bool timed_out = false;
  std::string output;  // standard output and standard error together
};

// Runs argv with its output captured, killing it when it takes longer than timeout_s.
Outcome run(const std::vector<std::string>& argv, int timeout_s = 60) {
  zul::test::ProcessOptions o;
  o.program = argv.at(0);
  o.args.assign(argv.begin() + 1, argv.end());
  o.err = zul::test::Stdio::kToOutput;
  o.drain = zul::test::Drain::kClosed;
  const zul::test::ProcessResult done =
      zul::test::run_process(std::move(o), std::chrono::seconds(timeout_s));
  return {done.status, done.timed_out, done.out};
}

bool exited_ok(const Outcome& r) {
  return !r.timed_out && WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0;
}

std::vector<std::string> read_lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

using Table = std::vector<std::string>;

// Index in the table of the line of an id.
std::size_t line_of(const Table& table, const std::string& id) {
  for (std::size_t i = 0; i < table.size(); ++i) {
    if (table[i].rfind(id + " ", 0) == 0) return i;
  }
  ADD_FAILURE() << id << " not in the table";
  return 0;
}

// A scratch directory with a copy of the real table to change and convert.
class Conversion : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/zul_catalog_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    table_ = read_lines(ZUL_SOURCE_DIR "/catalog/messages.txt");
    ASSERT_GT(table_.size(), static_cast<std::size_t>(zul::msgid::kCount));
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Writes the table and converts it into out(), which is removed first.
  Outcome convert(const Table& table) {
    fs::remove(out());
    const std::string in = dir_ + "/messages.txt";
    {
      std::ofstream f(in);
      for (const std::string& l : table) f << l << "\n";
    }
    return run({ZUL_CMAKE_COMMAND, "-DMESSAGES=" + in, "-DIDS=" ZUL_MSGIDS_HEADER,
                "-DOUTPUT=" + out(), "-P", ZUL_SOURCE_DIR "/catalog/messages_to_gencat.cmake"});
  }
  std::string out() const { return dir_ + "/vozul.msg"; }

  // Writes the table and lists its conversions into header().
  Outcome list_conversions(const Table& table) {
    const std::string in = dir_ + "/messages.txt";
    {
      std::ofstream f(in);
      for (const std::string& l : table) f << l << "\n";
    }
    return run({ZUL_GEN_CONVERSIONS, in, header()});
  }
  std::string header() const { return dir_ + "/message_conversions.h"; }

  std::string dir_;
  Table table_;
};

TEST_F(Conversion, RefusesABrokenTable) {
  struct Case {
    const char* name;
    std::function<void(Table&)> mutate;
    const char* expect;  // in the converter's message
  };
  const Case cases[] = {
      {"unknown id between series",
       [](Table& t) { t.insert(t.begin() + line_of(t, "0031-600"),
                                           "0031-531 Not a message."); },
       "unknown id 0031-531"},
      {"the id the A series skips",
       [](Table& t) { t.insert(t.begin() + line_of(t, "0031-A409"),
                                           "0031-A408 Not a message."); },
       "unknown id 0031-A408"},
      {"missing id",
       [](Table& t) { t.erase(t.begin() + line_of(t, "0031-330")); },
       "0031-330 is missing before 0031-331"},
      {"missing ids",
       [](Table& t) {
         const auto at = t.begin() + line_of(t, "0031-A400");
         t.erase(at, at + 3);
       },
       "0031-A400 to 0031-A402 are missing before 0031-A403"},
      {"missing last id", [](Table& t) { t.pop_back(); },
       "0031-B100 is missing at the end"},
      {"duplicate id",
       [](Table& t) { const std::size_t at = line_of(t, "0031-308");
                           t.insert(t.begin() + at + 1, t[at]); },
       "0031-308 repeats the line"},
      {"ids out of order",
       [](Table& t) { std::swap(t[line_of(t, "0031-100")],
                                     t[line_of(t, "0031-101")]); },
       "0031-100 is out of order: it belongs before 0031-101"},
      {"unknown escape",
       [](Table& t) { t[line_of(t, "0031-005")] = "0031-005 A \\q escape."; },
       "a backslash that is not part of"},
      {"backslash ending the line",
       [](Table& t) { t[line_of(t, "0031-005")] = "0031-005 Joined \\"; },
       "a backslash that is not part of"},
      {"tab",
       [](Table& t) { t[line_of(t, "0031-005")] = "0031-005 A\ttab."; },
       "outside printable ASCII"},
      {"carriage return",
       [](Table& t) { t[line_of(t, "0031-005")] = "0031-005 Over\rwritten."; },
       "outside printable ASCII"},
      {"id without text",
       [](Table& t) { t[line_of(t, "0031-005")] = "0031-005"; },
       "expected an id, one blank and the text"},
      {"text not separated from its id",
       [](Table& t) { t[line_of(t, "0031-005")] = "0031-005:text"; },
       "expected an id, one blank and the text"},
      {"two blanks after the id",
       [](Table& t) { t[line_of(t, "0031-005")] = "0031-005  text"; },
       "expected an id, one blank and the text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Table table = table_;
    c.mutate(table);
    const Outcome r = convert(table);
    EXPECT_FALSE(r.timed_out);
    EXPECT_FALSE(exited_ok(r)) << r.output;
    EXPECT_NE(r.output.find(c.expect), std::string::npos) << r.output;
    EXPECT_FALSE(fs::exists(out())) << "a refused table must leave no gencat source";
  }
}

TEST_F(Conversion, TextsSurviveGencatExactly) {
  // Characters that CMake lists, gencat or printf treat specially.
  const std::vector<std::pair<std::string, std::string>> texts = {
      {"0031-001", "0031-001 a;b;;c [x] [[y]] ]z[ {$} #3 \"q\" 'a' 100%% done"},
      {"0031-002", "0031-002 back\\\\slash, two\\\\\\\\ and \\\\n literal"},
      {"0031-003", "0031-003 line\\nbreak and\\ttab"},
      {"0031-004", "0031-004 $set 2 is text here"},
      {"0031-005", "0031-005 ends in a blank "},
  };
  const std::vector<std::string> want = {
      "0031-001 a;b;;c [x] [[y]] ]z[ {$} #3 \"q\" 'a' 100%% done",
      "0031-002 back\\slash, two\\\\ and \\n literal",
      "0031-003 line\nbreak and\ttab",
      "0031-004 $set 2 is text here",
      "0031-005 ends in a blank ",
  };
  for (const auto& [id, text] : texts) table_[line_of(table_, id)] = text;
  const Outcome r = convert(table_);
  ASSERT_TRUE(exited_ok(r)) << r.output;
  const std::string cat = dir_ + "/vozul.cat";
  const Outcome g = run({ZUL_GENCAT, "--new", "-o", cat, out()});
  ASSERT_TRUE(exited_ok(g)) << g.output;

  nl_catd cd = catopen(cat.c_str(), 0);
  ASSERT_NE(cd, reinterpret_cast<nl_catd>(-1));
  for (std::size_t i = 0; i < want.size(); ++i) {
    const int number = zul::msgid::number_of(texts[i].first);
    EXPECT_EQ(std::string(catgets(cd, 1, number, "missing")), want[i]) << texts[i].first;
  }
  // The numbering runs through every series.
  for (const char* id : {"0031-000", "0031-530", "0031-600", "0031-950", "0031-A407",
                         "0031-A409", "0031-B100"}) {
    const std::string t = catgets(cd, 1, zul::msgid::number_of(id), "missing");
    EXPECT_EQ(t.rfind(std::string(id) + " ", 0), 0u) << id << ": " << t;
  }
  catclose(cd);
}

// The list the diagnostic calls are compiled against: a text whose conversions cannot be held
// to arguments fails the build, naming its line.
TEST_F(Conversion, ConversionListRefusesWhatCannotBeChecked) {
  const std::size_t at = line_of(table_, "0031-005");
  for (const char* text : {"writes %n", "reads errno: %m", "%1$s positional", "ends in %",
                           "unknown %y"}) {
    SCOPED_TRACE(text);
    Table table = table_;
    table[at] = std::string("0031-005 ") + text;
    const Outcome r = list_conversions(table);
    EXPECT_FALSE(exited_ok(r)) << r.output;
    EXPECT_NE(r.output.find("messages.txt:" + std::to_string(at + 1) + ": 0031-005: "),
              std::string::npos)
        << r.output;
  }
}

// One entry per number; a change of words alone leaves the header as it was, so the library
// is not rebuilt for it.
TEST_F(Conversion, ConversionListChangesOnlyWithTheConversions) {
  ASSERT_TRUE(exited_ok(list_conversions(table_)));
  // Entry n is the n-th line after the array's first line (entry 0 stands for no number).
  const auto entry = [&](const char* id) {
    const std::vector<std::string> lines = read_lines(header());
    std::size_t first = 0;
    const std::string array = "const char* kConversions[";
    while (first < lines.size() && lines[first].find(array) == std::string::npos) ++first;
    return lines.at(first + 1 + static_cast<std::size_t>(zul::msgid::number_of(id)));
  };
  EXPECT_EQ(entry("0031-000"), "    \"s d\",");
  EXPECT_EQ(entry("0031-001"), "    \"\",");
  EXPECT_EQ(entry("0031-B100"), "    \"\",");
  EXPECT_EQ(read_lines(header()).at(read_lines(header()).size() - 3), "};");

  const auto written = fs::last_write_time(header());
  table_[line_of(table_, "0031-000")] = "0031-000 Other words, %s and %d, the same list.";
  ASSERT_TRUE(exited_ok(list_conversions(table_)));
  EXPECT_EQ(fs::last_write_time(header()), written);
  table_[line_of(table_, "0031-001")] = "0031-001 Now reads %d.";
  ASSERT_TRUE(exited_ok(list_conversions(table_)));
  EXPECT_EQ(entry("0031-001"), "    \"d\",");
}

// Comment lines and empty lines may sit anywhere, also between two ids.
TEST_F(Conversion, SkipsCommentsAndEmptyLines) {
  const std::size_t at = line_of(table_, "0031-200");
  table_.insert(table_.begin() + at, {"", "# 0031-200 is not an id here", "#", ""});
  const Outcome r = convert(table_);
  ASSERT_TRUE(exited_ok(r)) << r.output;
  bool found = false;
  for (const std::string& l : read_lines(out())) {
    if (l.rfind("201 0031-200 ", 0) == 0) found = true;
    EXPECT_EQ(l.find("is not an id"), std::string::npos) << l;
  }
  EXPECT_TRUE(found);
}

}  // namespace
