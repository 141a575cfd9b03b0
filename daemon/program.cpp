// The zuld program: refuses arguments, runs the daemon. It carries its build's stamp in a note,
// which zul reads to know the zuld beside it for its own daemon code.
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "daemon_main.h"
#include "daemon_stamp.h"

namespace {

struct StampNote {
  uint32_t name_size = 4;
  uint32_t desc_size = sizeof zul::zuld::kDaemonStamp;
  uint32_t type = zul::zuld::kDaemonStampNoteType;
  char name[4] = {'z', 'u', 'l', '\0'};
  char desc[(sizeof zul::zuld::kDaemonStamp + 3) / 4 * 4] = ZUL_DAEMON_STAMP_TEXT;
};

// In the note segment, which the linker puts in the file's first page.
[[gnu::section(".note.zul.daemon"), gnu::used, gnu::aligned(4)]] const StampNote kStampNote;

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) {
    fprintf(stderr,
            "usage: zuld\n"
            "The node daemon of a zul job. zul starts it and talks to it over its standard\n"
            "input and output; it is not meant to be run by hand.\n");
    return argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0) ? 0 : 2;
  }
  return zul::zuld::daemon_main();
}
