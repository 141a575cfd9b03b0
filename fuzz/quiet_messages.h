// Shared by the fuzz targets: the library's diagnostics are formatted with the real catalog
// (the build's, found from the target's own path) and written to a log on /dev/null, so every
// message path runs without flooding the fuzzer's output.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "zul/messages.h"

namespace zul_fuzz {

inline void quiet_messages() {
  char self[4096] = {};
  if (readlink("/proc/self/exe", self, sizeof self - 1) > 0) {
    std::string dir(self);
    dir = dir.substr(0, dir.rfind('/'));
    dir = dir.substr(0, dir.rfind('/'));
    setenv("NLSPATH", (dir + "/share/locale/C/%N").c_str(), 1);
  }
  zul_cat = initMessage_noX(catname, 1, zul_msgtbl);
  setMessageLog_noX("/dev/null");
  setMessageDestination_noX(ZUL_MSG_TO_LOG, ZUL_MSG_DEST_REPLACE);
  setMessageLevel_noX(0);
}

}  // namespace zul_fuzz
