// The built catalog holds a text for every message number, each beginning with its id, and
// each text's printf conversions are exactly what its callers pass (cited.txt), so no
// diagnostic can read an argument it was not given.
#include <gtest/gtest.h>
#include <nl_types.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "messages/msgid_ranges.h"
#include "printf_conversions.h"

namespace {

using zul::test::parse_conversions;

const std::string kCatalog = std::string(ZUL_CATALOG_DIR) + "/vozul.cat";

std::string id_of(int number) {
  char id[zul::msgid::kIdSize];
  if (!zul::msgid::format_id(number - 1, id)) return {};
  return id;
}

struct Cited {
  std::vector<std::string> shown;   // the conversions the text must carry
  std::vector<std::string> passed;  // everything callers pass, the shown ones first
  int line = 0;
};

// cited.txt: "ID kind... [| kind...]"; # comments and empty lines are skipped.
std::map<std::string, Cited> read_cited(std::vector<std::string>* problems) {
  std::map<std::string, Cited> cited;
  std::ifstream in(ZUL_CITED_LIST);
  if (!in) {
    problems->push_back(std::string("cannot open ") + ZUL_CITED_LIST);
    return cited;
  }
  std::string line;
  int line_no = 0;
  int last_number = 0;
  while (std::getline(in, line)) {
    ++line_no;
    if (line.empty() || line[0] == '#') continue;
    std::istringstream words(line);
    std::string id;
    words >> id;
    const std::string where = "cited.txt:" + std::to_string(line_no) + ": ";
    const int number = zul::msgid::number_of(id);
    if (number == 0) {
      problems->push_back(where + "unknown id " + id);
      continue;
    }
    if (number <= last_number) problems->push_back(where + id + " repeated or out of order");
    last_number = number;
    Cited c;
    c.line = line_no;
    bool after_bar = false;
    for (std::string kind; words >> kind;) {
      if (kind == "|") {
        if (after_bar) problems->push_back(where + "a second |");
        after_bar = true;
        continue;
      }
      if (kind != "s" && kind != "d") problems->push_back(where + "unknown kind " + kind);
      if (!after_bar) c.shown.push_back(kind);
      c.passed.push_back(kind);
    }
    cited[id] = c;
  }
  return cited;
}

class Catalog : public ::testing::Test {
 protected:
  void SetUp() override {
    cd_ = catopen(kCatalog.c_str(), 0);
    ASSERT_NE(cd_, reinterpret_cast<nl_catd>(-1)) << "cannot open " << kCatalog;
  }
  void TearDown() override {
    if (cd_ != reinterpret_cast<nl_catd>(-1)) catclose(cd_);
  }
  // The text of a number in set 1, or null when the catalog has none.
  const char* text(int number) {
    static char missing[] = "";
    const char* t = catgets(cd_, 1, number, missing);
    return t == missing ? nullptr : t;
  }
  nl_catd cd_ = reinterpret_cast<nl_catd>(-1);
};

TEST_F(Catalog, EveryNumberHasATextBeginningWithItsId) {
  for (int n = 1; n <= zul::msgid::kCount; ++n) {
    const std::string id = id_of(n);
    const char* t = text(n);
    ASSERT_NE(t, nullptr) << "no text for message " << n << " (" << id << ")";
    EXPECT_EQ(std::string(t).rfind(id + " ", 0), 0u)
        << "message " << n << " should begin with \"" << id << " \": " << t;
    EXPECT_GT(std::string(t).size(), id.size() + 1) << id << " has no text after its id";
  }
}

TEST_F(Catalog, HoldsNoNumbersOutsideTheTable) {
  for (int n : {0, zul::msgid::kCount + 1, zul::msgid::kCount + 52}) {
    EXPECT_EQ(text(n), nullptr) << "message " << n;
  }
  for (int set : {0, 2}) {
    static char missing[] = "";
    EXPECT_EQ(catgets(cd_, set, 1, missing), missing) << "set " << set;
  }
}

TEST_F(Catalog, ConversionsAreExactlyWhatCallersPass) {
  std::vector<std::string> problems;
  const std::map<std::string, Cited> cited = read_cited(&problems);
  for (const std::string& p : problems) ADD_FAILURE() << p;
  ASSERT_FALSE(cited.empty());

  for (int n = 1; n <= zul::msgid::kCount; ++n) {
    const std::string id = id_of(n);
    const char* t = text(n);
    ASSERT_NE(t, nullptr) << id;
    const auto conv = parse_conversions(t);
    ASSERT_TRUE(conv.ok) << id << ": " << conv.error << " in: " << t;
    const auto it = cited.find(id);
    const std::vector<std::string> want =
        it == cited.end() ? std::vector<std::string>{} : it->second.shown;
    EXPECT_EQ(conv.kinds, want) << id << (it == cited.end() ? " has no callers" : "")
                                << ": " << t;
  }
}

// Start-up falls back to NLSPATH "/usr/share/locale/%L/%N" with LANG "C"; the build tree
// mirrors that layout, so the same search finds the built catalog by its bare name.
TEST(CatalogLayout, FoundByNameAlongNlspath) {
  const std::string root = std::string(ZUL_BUILD_DIR) + "/share/locale/%L/%N";
  ASSERT_EQ(setenv("NLSPATH", root.c_str(), 1), 0);
  ASSERT_EQ(setenv("LANG", "C", 1), 0);
  unsetenv("LC_ALL");
  unsetenv("LC_MESSAGES");
  nl_catd cd = catopen("vozul.cat", 0);
  ASSERT_NE(cd, reinterpret_cast<nl_catd>(-1)) << "NLSPATH " << root;
  EXPECT_STREQ(catgets(cd, 1, zul::msgid::number_of("0031-330"), "missing"),
               "0031-330 The environment variable %s is not set; the task cannot start.");
  catclose(cd);
}

// The reader the checks above rely on.
TEST(PrintfConversions, ReadsEveryPartOfAConversion) {
  struct Case {
    const char* format;
    std::vector<std::string> kinds;
  };
  const Case cases[] = {
      {"no conversions", {}},
      {"100%% sure, %%d is literal", {}},
      {"%s and %d", {"s", "d"}},
      {"%-08.3ld|%+5i|% d|%#x|%'u", {"ld", "d", "d", "u", "u"}},
      {"%hhd %hd %lld %jd %zu %td %Lf %lc %ls", {"hhd", "hd", "lld", "jd", "zu", "td", "Lf",
                                                "lc", "ls"}},
      {"%*d %.*s %*.*f", {"d", "d", "d", "s", "d", "d", "f"}},
      {"%.0s%10.4e%p%c%o%X%G%a", {"s", "f", "p", "c", "u", "u", "f", "f"}},
      {"%%%s%%", {"s"}},
  };
  for (const Case& c : cases) {
    const auto conv = parse_conversions(c.format);
    EXPECT_TRUE(conv.ok) << c.format << ": " << conv.error;
    EXPECT_EQ(conv.kinds, c.kinds) << c.format;
  }
}

TEST(PrintfConversions, RefusesWhatCannotBeChecked) {
  for (const char* format : {"%n", "count %d%n", "%1$s", "%2$*1$d", "%m", "ends in %",
                             "ends in %-5l", "%y", "%w"}) {
    const auto conv = parse_conversions(format);
    EXPECT_FALSE(conv.ok) << format;
    EXPECT_TRUE(conv.kinds.empty()) << format;
  }
}

}  // namespace
