// The built catalog holds a text for every message number, each beginning with its id, and
// the conversions of each text are the ones the library's diagnostic calls were compiled
// against (src/messages/diagnostic_check.h), so no diagnostic reads an argument it was not
// given.
#include <gtest/gtest.h>
#include <nl_types.h>

#include <string>
#include <vector>

#include "messages/message_conversions.h"
#include "messages/msgid_ranges.h"
#include "printf_conversions.h"

namespace {

using zul::gen::parse_conversions;

const std::string kCatalog = std::string(ZUL_CATALOG_DIR) + "/vozul.cat";

std::string id_of(int number) {
  char id[zul::msgid::kIdSize];
  if (!zul::msgid::format_id(number - 1, id)) return {};
  return id;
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

// The list the diagnostic calls are checked against when they are compiled is the one the
// built catalog holds: both come from messages.txt, by different ways.
TEST_F(Catalog, ConversionListMatchesTheBuiltTexts) {
  for (int n = 1; n <= zul::msgid::kCount; ++n) {
    const char* t = text(n);
    ASSERT_NE(t, nullptr) << id_of(n);
    const auto conv = parse_conversions(t);
    ASSERT_TRUE(conv.ok) << id_of(n) << ": " << conv.error << " in: " << t;
    std::string list;
    for (const std::string& k : conv.kinds) list += (list.empty() ? "" : " ") + k;
    EXPECT_EQ(list, zul::msgid::generated::kConversions[n]) << id_of(n) << ": " << t;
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
