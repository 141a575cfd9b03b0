// The catalog a real task opens at start-up: started by the scripted daemon peer, the task
// prints a settings diagnostic from its own start-up, with the catalog that the locale
// variables choose along NLSPATH.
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
    ASSERT_TRUE(peer.start());
    ASSERT_TRUE(peer.expect_frame(kPidType, 0, -2, nul_text(std::to_string(peer.pid()))));
    ASSERT_TRUE(peer.expect_frame(kStartupType, 0, -2));
    ASSERT_TRUE(peer.expect_frame(kExitRequestType, 0, -1, nul_text("0")));
    ASSERT_TRUE(peer.send_frame(kControlType, 0, -1, nul_text("0")));
    ASSERT_TRUE(peer.expect_exit(0));
    EXPECT_EQ(peer.stderr_text(), c.diagnostic);
  }
}

}  // namespace
}  // namespace zul::test
