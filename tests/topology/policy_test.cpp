// The binding settings as zul and zuld read them, and CPU lists as zuld turns them into the
// kernel's masks.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bind_policy.h"
#include "cpu_list.h"

namespace zul::topology {
namespace {

struct PolicyCase {
  const char* name;
  const char* bind_to;
  const char* affinity;
  bool ok;
  Unit unit;
  // Non-empty only in the cases that expect Unit::NumaList. Elsewhere the empty list checks that
  // no domain numbers are left behind.
  std::vector<int> domains;
};

// Where both settings are given, a non-empty bind_to decides, even "none". An empty one lets the
// affinity through, so "" with "mcm" gives Numa. "2147483648" is one past INT_MAX.
const PolicyCase kPolicies[] = {
    {"nothing_asked", nullptr, nullptr, true, Unit::None, {}},
    {"parse_default_minus_one", nullptr, "-1", true, Unit::None, {}},
    {"bind_to_core", "core", nullptr, true, Unit::Core, {}},
    {"bind_to_wins_over_affinity", "socket", "MCM", true, Unit::Socket, {}},
    {"bind_to_none_wins_too", "none", "0,1", true, Unit::None, {}},
    {"empty_bind_to_is_unset", "", "mcm", true, Unit::Numa, {}},
    {"bind_to_is_case_sensitive_as_typed", "Core", nullptr, false, Unit::None, {}},
    {"bad_bind_to", "cores", nullptr, false, Unit::None, {}},
    {"sni_follows_numa", nullptr, "sni", true, Unit::Numa, {}},
    {"one_number", nullptr, "1", true, Unit::NumaList, {1}},
    {"list_with_unbound_entry", nullptr, "0, -1 ,2", true, Unit::NumaList, {0, -1, 2}},
    {"list_with_bad_item", nullptr, "0,z", false, Unit::None, {}},
    {"empty_item", nullptr, "0,", false, Unit::None, {}},
    {"below_minus_one", nullptr, "-2", false, Unit::None, {}},
    {"past_int", nullptr, "2147483648", false, Unit::None, {}},
    {"word_core_is_not_affinity", nullptr, "core", false, Unit::None, {}},
};

class Policy : public ::testing::TestWithParam<PolicyCase> {};

TEST_P(Policy, IsReadAsTheUserMeantOrRefusedWithAReason) {
  const PolicyCase& c = GetParam();
  BindPolicy p;
  std::string why;
  EXPECT_EQ(job_policy(c.bind_to, c.affinity, p, why), c.ok) << why;
  // Checked for refused settings too: they must leave no unit and no domains.
  EXPECT_EQ(p.unit, c.unit);
  EXPECT_EQ(p.domains, c.domains);
  // A reason has to be there exactly when the setting is refused.
  EXPECT_EQ(why.empty(), c.ok);
}

// The name becomes part of the test's name, so each must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, Policy, ::testing::ValuesIn(kPolicies),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(CpuList, BecomesTheKernelsMaskOrIsRefused) {
  constexpr unsigned kBits = sizeof(unsigned long) * 8;
  std::vector<unsigned long> m;
  ASSERT_TRUE(cpu_mask("0-2,5", m));
  // Bits 0, 1, 2 and 5: 1 + 2 + 4 + 32 = 39, which is 0x27.
  EXPECT_EQ(m, std::vector<unsigned long>{0x27});
  // A CPU past the first word makes the mask as long as it needs, no longer.
  ASSERT_TRUE(cpu_mask(std::to_string(kBits), m));
  EXPECT_EQ(m, (std::vector<unsigned long>{0, 1}));
  ASSERT_TRUE(cpu_mask("8191", m));
  // CPU 8191 is the highest accepted here. With 64-bit words it is the last bit of word 127, so
  // the mask has 128 words.
  EXPECT_EQ(m.size(), 8192 / kBits);
  for (const char* bad : {"", "8192", "3-1", "1,", ",1", "a", "1-", "-1", "0x3", "1 "})
    EXPECT_FALSE(cpu_mask(bad, m)) << "'" << bad << "'";
}

}  // namespace
}  // namespace zul::topology
