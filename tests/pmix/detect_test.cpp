// How zul tells an Open MPI program from others: the libraries its ELF file needs.
#include <gtest/gtest.h>

#include <fstream>

#include "pmix_detect.h"
#include "zul_run.h"

namespace zul::launcher {
namespace {

TEST(PmixDetect, OpenMpisLibrariesAreTold) {
  const struct {
    const char* name;
    bool pmix;
  } kCases[] = {
      {"libmpi.so.40", true},   {"libmpi_mpifh.so.40", true}, {"libmpi_usempif08.so.40", true},
      {"libpmix.so.2", true},   {"libopen-pal.so.40", true},  {"libmpi.so.12", false},
      {"libmpich.so.12", false}, {"libc.so.6", false},        {"libmpi.so.400", true},
  };
  for (const auto& c : kCases) EXPECT_EQ(is_pmix_library(c.name), c.pmix) << c.name;
}

TEST(PmixDetect, NeededLibrariesOfRealFiles) {
  std::vector<std::string> needed;
  ASSERT_TRUE(needed_libraries("/bin/sh", needed));
  EXPECT_NE(std::find(needed.begin(), needed.end(), "libc.so.6"), needed.end());
  // Not an ELF file, and no file at all: nothing to go by.
  const std::string dir = test::scratch_dir();
  std::ofstream(dir + "/script") << "#!/bin/sh\necho libmpi.so.40\n";
  EXPECT_FALSE(needed_libraries(dir + "/script", needed));
  EXPECT_FALSE(needed_libraries(dir + "/absent", needed));
  EXPECT_FALSE(wants_pmix({{dir + "/script"}, {"sh", "-c", "true"}, {"no-such-program-here"}}));
}

TEST(PmixDetect, ProgramsAreFoundAsExecvpFindsThem) {
  EXPECT_EQ(find_program("sh", "/nonexistent:/bin"), "/bin/sh");
  EXPECT_EQ(find_program("./x", "/bin"), "./x");
  EXPECT_EQ(find_program("no-such-program-here", "/bin:/usr/bin"), "");
}

}  // namespace
}  // namespace zul::launcher
