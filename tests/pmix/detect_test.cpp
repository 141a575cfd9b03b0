// How zul tells an Open MPI program from others: the libraries its ELF file needs, read by the
// reader zul and zuld share.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "elf_needed.h"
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
  const std::vector<std::string> needed = link::needed_libraries("/bin/sh");
  EXPECT_NE(std::find(needed.begin(), needed.end(), "libc.so.6"), needed.end());
  // Not an ELF file, no file at all, a directory: nothing to go by.
  const std::string dir = test::scratch_dir();
  std::ofstream(dir + "/script") << "#!/bin/sh\necho libmpi.so.40\n";
  EXPECT_TRUE(link::needed_libraries(dir + "/script").empty());
  EXPECT_TRUE(link::needed_libraries(dir + "/absent").empty());
  EXPECT_TRUE(link::needed_libraries(dir).empty());
  EXPECT_FALSE(wants_pmix({{dir + "/script"}, {"sh", "-c", "true"}, {"no-such-program-here"}}));
}

TEST(PmixDetect, ProgramsAreFoundAsExecvpFindsThem) {
  EXPECT_EQ(link::program_file("sh", "/nonexistent:/bin"), "/bin/sh");
  EXPECT_EQ(link::program_file("./x", "/bin"), "./x");
  EXPECT_EQ(link::program_file("no-such-program-here", "/bin:/usr/bin"), "");
  // A directory of the program's name is passed over, as execvp passes it over.
  const std::string dir = test::scratch_dir();
  ASSERT_EQ(mkdir((dir + "/on_path").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir + "/on_path/sh").c_str(), 0755), 0);
  EXPECT_EQ(link::program_file("sh", (dir + "/on_path:/bin").c_str()), "/bin/sh");
  EXPECT_EQ(link::program_file("", "/bin"), "");
}

}  // namespace
}  // namespace zul::launcher
