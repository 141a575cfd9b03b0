// A stand-in task for the peer's own tests: it does by hand what its arguments say, one step
// each, using the descriptors the peer handed it. It knows nothing of the library.
//
//   frame:T:S:X:TEXT   write one frame (TEXT as the payload, no NUL)
//   framenul:T:S:X:TEXT  the same with a terminating NUL in the payload
//   split:T:S:X:TEXT   the same frame in two writes 50 ms apart, cut inside the header
//   echo               read one frame from MP_PIPE_IN and send it back with type + 100
//   waiteof            read MP_PIPE_IN to end of file, then send frame 99 "eof"
//   out:TEXT err:TEXT  write TEXT to standard output or error
//   flood:N            write N bytes to standard output
//   stdin              read standard input to end of file, send it as frame 55
//   env:NAME           frame 50: the variable's value or "<unset>"
//   cwd                frame 51: the working directory
//   fds                frame 52: "ok" when the copies name the same pipes as 0, 1 and 2
//   umask              frame 53: the umask in octal
//   argv               frame 54: the arguments joined by "|"
//   rlimit             frame 56: the soft core-size limit ("unlimited" or a number)
//   sigpipe            frame 57: "default" when SIGPIPE is not ignored and not blocked
//   sleep:MS  hang  exit:N  signal:N
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace {

int env_fd(const char* name) {
  const char* v = getenv(name);
  return v == nullptr ? -1 : atoi(v);
}

void write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    const ssize_t w = write(fd, p, n);
    if (w <= 0) exit(90);
    p += w;
    n -= static_cast<size_t>(w);
  }
}

bool read_all(int fd, char* p, size_t n) {
  while (n > 0) {
    const ssize_t r = read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

std::string frame(int type, int subtype, int third, const std::string& payload) {
  std::string f(12, '\0');
  const uint32_t len = static_cast<uint32_t>(12 + payload.size());
  const int16_t fields[4] = {static_cast<int16_t>(type), static_cast<int16_t>(subtype),
                             static_cast<int16_t>(third), 0};
  memcpy(&f[0], &len, 4);
  memcpy(&f[4], fields, 8);
  return f + payload;
}

void send(int type, const std::string& payload) {
  const std::string f = frame(type, 0, -1, payload);
  write_all(env_fd("MP_PIPE_OUT"), f.data(), f.size());
}

// "T:S:X:TEXT" into a frame.
std::string parse_frame(const char* fields, bool nul) {
  char* end = nullptr;
  const long t = strtol(fields, &end, 10);
  const long s = strtol(end + 1, &end, 10);
  const long x = strtol(end + 1, &end, 10);
  std::string payload = *end == ':' ? end + 1 : "";
  if (nul) payload.push_back('\0');
  return frame(static_cast<int>(t), static_cast<int>(s), static_cast<int>(x), payload);
}

bool same_file(int a, int b) {
  struct stat sa {}, sb {};
  return a >= 0 && fstat(a, &sa) == 0 && fstat(b, &sb) == 0 && sa.st_ino == sb.st_ino &&
         sa.st_dev == sb.st_dev;
}

bool starts(const char* arg, const char* prefix, const char** rest) {
  const size_t n = strlen(prefix);
  if (strncmp(arg, prefix, n) != 0) return false;
  *rest = arg + n;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int out = env_fd("MP_PIPE_OUT");
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    const char* rest = nullptr;
    if (starts(a, "frame:", &rest) || starts(a, "framenul:", &rest)) {
      const std::string f = parse_frame(rest, a[5] == 'n');
      write_all(out, f.data(), f.size());
    } else if (starts(a, "split:", &rest)) {
      const std::string f = parse_frame(rest, false);
      write_all(out, f.data(), 5);
      usleep(50000);
      write_all(out, f.data() + 5, f.size() - 5);
    } else if (strcmp(a, "echo") == 0) {
      char hdr[12];
      if (!read_all(env_fd("MP_PIPE_IN"), hdr, 12)) return 91;
      uint32_t len;
      int16_t fields[3];
      memcpy(&len, hdr, 4);
      memcpy(fields, hdr + 4, 6);
      std::string payload(len - 12, '\0');
      if (!read_all(env_fd("MP_PIPE_IN"), payload.data(), payload.size())) return 92;
      const std::string f = frame(fields[0] + 100, fields[1], fields[2], payload);
      write_all(out, f.data(), f.size());
    } else if (strcmp(a, "waiteof") == 0) {
      char buf[256];
      while (read(env_fd("MP_PIPE_IN"), buf, sizeof buf) > 0) {
      }
      send(99, "eof");
    } else if (starts(a, "out:", &rest)) {
      write_all(1, rest, strlen(rest));
    } else if (starts(a, "err:", &rest)) {
      write_all(2, rest, strlen(rest));
    } else if (starts(a, "flood:", &rest)) {
      const std::string text(static_cast<size_t>(atol(rest)), 'x');
      write_all(1, text.data(), text.size());
    } else if (strcmp(a, "stdin") == 0) {
      std::string text;
      char buf[256];
      ssize_t n;
      while ((n = read(0, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
      send(55, text);
    } else if (starts(a, "env:", &rest)) {
      const char* v = getenv(rest);
      send(50, v == nullptr ? "<unset>" : v);
    } else if (strcmp(a, "cwd") == 0) {
      char buf[4096];
      send(51, getcwd(buf, sizeof buf) == nullptr ? "?" : buf);
    } else if (strcmp(a, "fds") == 0) {
      const bool ok = same_file(env_fd("MP_STDIN_DESC"), 0) &&
                      same_file(env_fd("MP_STDOUT_DESC"), 1) &&
                      same_file(env_fd("MP_STDERR_DESC"), 2);
      send(52, ok ? "ok" : "different");
    } else if (strcmp(a, "umask") == 0) {
      const mode_t m = umask(0);
      char buf[16];
      snprintf(buf, sizeof buf, "%03o", static_cast<unsigned>(m));
      send(53, buf);
    } else if (strcmp(a, "argv") == 0) {
      std::string all;
      for (int j = 0; j < argc; ++j) all += std::string(j ? "|" : "") + argv[j];
      send(54, all);
    } else if (strcmp(a, "rlimit") == 0) {
      rlimit lim{};
      getrlimit(RLIMIT_CORE, &lim);
      send(56, lim.rlim_cur == RLIM_INFINITY ? "unlimited" : std::to_string(lim.rlim_cur));
    } else if (strcmp(a, "sigpipe") == 0) {
      struct sigaction sa {};
      sigaction(SIGPIPE, nullptr, &sa);
      sigset_t mask;
      sigprocmask(SIG_BLOCK, nullptr, &mask);
      send(57, sa.sa_handler == SIG_DFL && !sigismember(&mask, SIGPIPE) ? "default" : "changed");
    } else if (starts(a, "sleep:", &rest)) {
      usleep(static_cast<useconds_t>(atol(rest) * 1000));
    } else if (strcmp(a, "hang") == 0) {
      for (;;) pause();
    } else if (starts(a, "exit:", &rest)) {
      exit(atoi(rest));
    } else if (starts(a, "signal:", &rest)) {
      const int sig = atoi(rest);
      signal(sig, SIG_DFL);
      raise(sig);
      return 93;
    } else {
      fprintf(stderr, "fake_task: unknown step %s\n", a);
      return 94;
    }
  }
  return 0;
}
