// A second local user for the cases where someone else plants files (a link, a directory, a
// host file) where the job will look: "zultest", made the first time it is needed when the
// tests run as root. Without root there is nobody else to act as, and those cases skip.
#pragma once

#include <grp.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/types.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>

#include "child_process.h"

namespace zul::test {

struct OtherUser {
  uid_t uid;
  gid_t gid;
};

inline constexpr const char* kOtherUserName = "zultest";

// The second user, or nothing with the reason in *why.
inline std::optional<OtherUser> other_user(std::string* why) {
  if (geteuid() != 0) {
    *why = "only root can act as a second user";
    return std::nullopt;
  }
  // Test programs running side by side may each try to make it; a loser of that race finds
  // the winner's user a moment later.
  for (int attempt = 0; attempt < 50; ++attempt) {
    if (const passwd* pw = getpwnam(kOtherUserName)) return OtherUser{pw->pw_uid, pw->pw_gid};
    if (attempt == 0) {
      const std::string make = std::string("useradd --system --no-create-home --shell /bin/false ") +
                               kOtherUserName + " >/dev/null 2>&1";
      if (system(make.c_str()) == 0) continue;
    }
    usleep(100 * 1000);
  }
  *why = std::string("there is no user ") + kOtherUserName + " and useradd could not make one";
  return std::nullopt;
}

// Runs body in a forked child with umask 0 (so modes come out as asked), as user, or as the
// test's own user when user is null; true when body returned 0. Whatever body creates belongs
// to that user. The child ends with body's result itself: an expectation that failed earlier in
// the test is not the body's failure.
inline bool plant_as(const OtherUser* user, const std::function<int()>& body) {
  ForkedChild child([&]() -> int {
    umask(0);
    if (user != nullptr &&
        (setgroups(0, nullptr) != 0 || setgid(user->gid) != 0 || setuid(user->uid) != 0)) {
      _exit(90);
    }
    _exit(body());
  });
  return child.wait(10000).exited_with(0);
}

}  // namespace zul::test
