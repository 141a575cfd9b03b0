// The catalog a real task opens at start-up: started by the scripted daemon peer, the task
// prints a settings diagnostic from its own start-up, with the catalog that the locale
// variables choose along NLSPATH, or else the one installed beside the library.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "child_process.h"
#include "peer.h"

namespace zul::test {
namespace {

constexpr int kPidType = 26;
constexpr int kStartupType = 47;
constexpr int kExitRequestType = 17;
constexpr int kControlType = 5;

std::string nul_text(const std::string& text) { return text + std::string(1, '\0'); }

// A task's whole life with the peer: its two start-up frames, its exit request answered, status 0.
::testing::AssertionResult lives_and_exits(Peer& peer) {
  if (auto r = peer.start(); !r) return r;
  if (auto r = peer.expect_frame(kPidType, 0, -2, nul_text(std::to_string(peer.pid()))); !r)
    return r;
  if (auto r = peer.expect_frame(kStartupType, 0, -2); !r) return r;
  if (auto r = peer.expect_frame(kExitRequestType, 0, -1, nul_text("0")); !r) return r;
  if (auto r = peer.send_frame(kControlType, 0, -1, nul_text("0")); !r) return r;
  return peer.expect_exit(0);
}

struct LocaleCase {
  const char* name;
  const char* lc_messages;  // nullptr: unset
  const char* lang;
  std::string diagnostic;   // the line start-up prints for MP_UDP_PACKET_SIZE=0
};

TEST(CatalogInATask, TheCatalogTheLocaleChoseIsTheOneOpened) {
  TempDir dir;
  std::filesystem::copy_file(ZUL_FIXTURE_C_CAT, dir.make_parents("de_DE/vozul.cat"));
  std::filesystem::copy_file(ZUL_FIXTURE_EN_CAT, dir.make_parents("en_US/vozul.cat"));
  const std::string from_de = "ERROR: 0031-308 Bad value MP_UDP_PACKET_SIZE for 0.\n";
  const std::string from_en = "ERROR: en_US: bad value MP_UDP_PACKET_SIZE for 0.\n";
  const LocaleCase cases[] = {
      {"LANG alone", nullptr, "en_US", from_en},
      {"LC_MESSAGES over LANG", "de_DE", "en_US", from_de},
      {"LC_MESSAGES with a LANG that has no catalog", "de_DE", "fr_FR", from_de},
  };
  for (const LocaleCase& c : cases) {
    SCOPED_TRACE(c.name);
    PeerOptions o;
    o.program = CATALOG_TASK;
    o.env = {{"NLSPATH", dir.path() + "/%L/%N"}, {"LANG", c.lang}, {"MP_UDP_PACKET_SIZE", "0"}};
    if (c.lc_messages != nullptr) o.env.emplace_back("LC_MESSAGES", c.lc_messages);
    Peer peer(o);
    ASSERT_TRUE(lives_and_exits(peer));
    EXPECT_EQ(peer.stderr_text(), c.diagnostic);
  }
}

// A task whose NLSPATH leads to no catalog takes the one installed beside its library. The
// library is a copy in a prefix of its own (lib/libzul.so.0, found through LD_LIBRARY_PATH
// ahead of the program's run path), with the catalogs each case installs in share/locale.
struct InstalledCase {
  const char* name;
  const char* lang;
  std::vector<std::pair<const char*, const char*>> installed;  // locale directory, catalog
  const char* nlspath_locale;  // a catalog NLSPATH leads to, for this locale; nullptr: none
  std::string diagnostic;      // the line start-up prints for MP_UDP_PACKET_SIZE=0
};

TEST(CatalogInATask, TheCatalogInstalledBesideTheLibraryIsFoundWhenNlspathFails) {
  const std::string from_c = "ERROR: 0031-308 Bad value MP_UDP_PACKET_SIZE for 0.\n";
  const std::string from_en = "ERROR: en_US: bad value MP_UDP_PACKET_SIZE for 0.\n";
  const InstalledCase cases[] = {
      {"the default NLSPATH, LANG C", "C", {{"C", ZUL_FIXTURE_C_CAT}}, nullptr, from_c},
      {"the locale's own installed catalog", "en_US",
       {{"C", ZUL_FIXTURE_C_CAT}, {"en_US", ZUL_FIXTURE_EN_CAT}}, nullptr, from_en},
      {"a locale with none of its own takes C", "fr_FR",
       {{"C", ZUL_FIXTURE_C_CAT}, {"en_US", ZUL_FIXTURE_EN_CAT}}, nullptr, from_c},
      {"what NLSPATH finds comes first", "en_US", {{"C", ZUL_FIXTURE_C_CAT}}, "en_US", from_en},
  };
  for (const InstalledCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir prefix;
    std::filesystem::copy_file(ZUL_LIBRARY, prefix.make_parents("lib/libzul.so.0"));
    for (const auto& [locale, catalog] : c.installed) {
      std::filesystem::copy_file(
          catalog, prefix.make_parents("share/locale/" + std::string(locale) + "/vozul.cat"));
    }
    PeerOptions o;
    o.program = CATALOG_TASK;
    o.env = {{"LD_LIBRARY_PATH", prefix.path() + "/lib"}, {"LANG", c.lang},
             {"MP_UDP_PACKET_SIZE", "0"}};
    o.unset = {"NLSPATH"};
    TempDir elsewhere;
    if (c.nlspath_locale != nullptr) {
      std::filesystem::copy_file(
          ZUL_FIXTURE_EN_CAT, elsewhere.make_parents(std::string(c.nlspath_locale) + "/vozul.cat"));
      o.env.emplace_back("NLSPATH", elsewhere.path() + "/%L/%N");
      o.unset.clear();
    }
    Peer peer(o);
    ASSERT_TRUE(lives_and_exits(peer));
    EXPECT_EQ(peer.stderr_text(), c.diagnostic);
  }
}

TEST(CatalogInATask, NothingInstalledBesideTheLibraryIsReportedAsBefore) {
  // The candidates reported are NLSPATH's alone; the installation's are not among them.
  TempDir prefix;
  std::filesystem::copy_file(ZUL_LIBRARY, prefix.make_parents("lib/libzul.so.0"));
  PeerOptions o;
  o.program = CATALOG_TASK;
  o.env = {{"LD_LIBRARY_PATH", prefix.path() + "/lib"}, {"LANG", "C"}};
  o.unset = {"NLSPATH"};
  Peer peer(o);
  ASSERT_TRUE(lives_and_exits(peer));
  // Start-up's report, as without an installation; later messages report the catalog missing.
  const std::string report =
      "ERROR : Cannot locate message catalog (vozul.cat) using current NLSPATH\n"
      "INFO  : If NLSPATH is set correctly and catalog exists, check LANG or LC_MESSAGES "
      "variables\n"
      "(C) Opening of \"vozul.cat\" message catalog failed\n"
      "\nMessage catalog not found during Catalog Initialization Routine.\n"
      "Your NLSPATH is probably not set correctly. Message Catalog name = \"vozul.cat\".\n"
      "current NLSPATH = \"/usr/share/locale/%L/%N\".\n"
      "NLSPATH strings after expansion of variables = \"\n/usr/share/locale/C/vozul.cat\"\n"
      "If NLSPATH is set correctly, check LANG or LC_MESSAGES variables\n";
  EXPECT_EQ(peer.stderr_text().substr(0, report.size()), report);
}

}  // namespace
}  // namespace zul::test
