// Numbered messages: the catalog text for a number, formatted with the caller's arguments,
// behind a severity prefix, to standard error, the log file and the caller's buffer. A record
// whose catalog was never found prints the catalog-not-found report instead; a closed or
// missing record prints the INTERNAL ERROR text.
#include <nl_types.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>

#include "common/export.h"
#include "messages/catalog_record.h"
#include "messages/msgid_ranges.h"
#include "messages/output_state.h"
#include "platform/alloc.h"
#include "zul/messages.h"

// This file defines the routine that the diagnostic check's macro of the same name calls.
#undef _sayMessage_noX

namespace zul::msg {
namespace {

// The scratch area in which a message bound for the caller's buffer is composed.
constexpr size_t kScratchSize = 4096;

constexpr char kInternalError[] =
    "INTERNAL ERROR : catalog was closed, or catalog was not initialized.\n"
    " sayMessage will not print the error message.\n";

#define ZUL_CATALOG_NOT_FOUND_TEXT                                                         \
  "Message catalog not found. Searching for message \"%s\".\n"                            \
  "Your NLSPATH is probably not set correctly. Message Catalog name = \"%s\".\n"          \
  "current NLSPATH = \"%s\".\n"                                                           \
  "NLSPATH strings after expansion of variables = \"%s\"\n"                               \
  "If NLSPATH is set correctly and catalog exists, check LANG or LC_MESSAGES variables\n"

const char* prefix_of(int severity) noexcept {
  switch (static_cast<unsigned>(severity)) {
    case ZUL_SEV_INFO: return "INFO: ";
    case ZUL_SEV_ATTENTION: return "ATTENTION: ";
    case ZUL_SEV_ERROR: return "ERROR: ";
    case ZUL_SEV_SEVERE: return "SEVERE: ";
    case ZUL_SEV_PLAIN: return "";
    default: return " : ";
  }
}

// A failed write counts as nothing written.
int counted(int result) noexcept { return result < 0 ? 0 : result; }

int put_text(FILE* stream, const char* text) noexcept { return counted(fprintf(stream, "%s", text)); }

// The id shown for a message number. The library passes only valid numbers; anything else
// from outside shows its number instead of reading past the table.
const char* id_of(const zul_catalog* cat, int msgnum, char (&spare)[16]) noexcept {
  if (cat->names != nullptr && msgnum >= 1 && msgnum <= msgid::kCount) return cat->names[msgnum - 1];
  snprintf(spare, sizeof spare, "%d", msgnum);
  return spare;
}

// The body of one message: the catalog's text with the caller's arguments or, when the catalog
// had none, default_errstr with the id alone. Each use formats from a fresh copy of the
// arguments, so one message can go to several destinations.
class MessageText {
 public:
  MessageText(const char* format, const char* id, va_list* args) noexcept
      : format_(format), id_(id), args_(args) {}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  int write(FILE* stream) const noexcept {
    if (is_fallback()) return counted(fprintf(stream, default_errstr, id_));
    va_list args;
    va_copy(args, *args_);
    const int n = vfprintf(stream, format_, args);
    va_end(args);
    return counted(n);
  }

  // Like snprintf: the length the whole text has, of which size-1 characters are stored.
  int format_into(char* dst, size_t size) const noexcept {
    if (is_fallback()) return counted(snprintf(dst, size, default_errstr, id_));
    va_list args;
    va_copy(args, *args_);
    const int n = vsnprintf(dst, size, format_, args);
    va_end(args);
    return counted(n);
  }
#pragma GCC diagnostic pop

 private:
  bool is_fallback() const noexcept { return format_ == default_errstr; }

  const char* format_;
  const char* id_;
  va_list* args_;
};

int write_line(FILE* stream, const char* prefix, const MessageText& text) noexcept {
  int n = put_text(stream, prefix);
  n += text.write(stream);
  if (fputc('\n', stream) != EOF) ++n;
  return n;
}

// The log entry's first line: the local date and time as asctime gives them.
void write_date_line(FILE* stream) noexcept {
  const time_t now = time(nullptr);
  tm local{};
  char date[64];
  if (localtime_r(&now, &local) != nullptr && asctime_r(&local, date) != nullptr) {
    fputs(date, stream);
  } else {
    fputc('\n', stream);
  }
}

void say_bigger_than_buffer(const char* id) noexcept {
  if (log_is_destination()) {
    fprintf(out.logFile, "ATTENTION : Message %s from catalog bigger than users buffer\n", id);
    fflush(out.logFile);
  }
  if (stderr_is_destination()) {
    fprintf(stderr, "ATTENTION : Message %s from catalog bigger than users buffer\n", id);
  }
}

// Clears the caller's buffer over its whole length and copies n characters of text into it,
// followed by a line feed when add_line_feed is set. What does not fit with the line feed and
// the NUL is announced with the ATTENTION line and cut to length-2 characters, a line feed and
// the NUL. A buffer too small for even that is left cleared. Returns the characters stored.
int fill_users_buffer(const char* text, size_t n, bool add_line_feed, const char* id) noexcept {
  char* buffer = out.users_buffer;
  const int length = out.users_buffer_length;
  if (buffer == nullptr || length <= 0) return 0;
  const size_t size = static_cast<size_t>(length);
  memset(buffer, 0, size);
  const size_t reserved = add_line_feed ? 2 : 1;
  if (n + reserved <= size) {
    memcpy(buffer, text, n);
    if (add_line_feed) buffer[n++] = '\n';
    return static_cast<int>(n);
  }
  say_bigger_than_buffer(id);
  if (size < 2) return 0;
  const size_t kept = size - 2;
  memcpy(buffer, text, kept);
  buffer[kept] = '\n';
  return static_cast<int>(kept + 1);
}

// A 4096-byte scratch area. Runs under the message lock, which is given up before the
// out-of-memory rule ends the process, so that exit handlers can still print.
MallocPtr<char> scratch_area(const AllocSite& site) noexcept {
  char* area = static_cast<char*>(malloc(kScratchSize));
  if (area == nullptr) {
    subUnlockMsg();
    out_of_memory(site);
  }
  return MallocPtr<char>(area);
}

size_t stored_length(int full_length, size_t offset) noexcept {
  return std::min(static_cast<size_t>(full_length), kScratchSize - 1 - offset);
}

int to_users_buffer(const char* prefix, const MessageText& text, const char* id) noexcept {
  const MallocPtr<char> scratch = scratch_area(ZUL_MSG_SITE("intermediate_buffer 4"));
  char* area = scratch.get();
  const size_t prefix_length = strlen(prefix);
  memcpy(area, prefix, prefix_length + 1);
  const int full = text.format_into(area + prefix_length, kScratchSize - prefix_length);
  const size_t n = prefix_length + stored_length(full, prefix_length);
  return fill_users_buffer(area, n, true, id);
}

int internal_error() noexcept {
  int last = 0;
  if (stderr_is_destination()) last = put_text(stderr, kInternalError);
  if (log_is_destination()) {
    last = put_text(out.logFile, kInternalError);
    fflush(out.logFile);
  }
  return last;
}

int catalog_not_found(const zul_catalog* cat, const char* id) noexcept {
  const char* name = cat->cat_name != nullptr ? cat->cat_name : "";
  const char* nls_path = cat->nls_path != nullptr ? cat->nls_path : "";
  int most = 0;
  if (out.msg_buffer == ZUL_MSG_TO_BUFFER) {
    const MallocPtr<char> scratch = scratch_area(ZUL_MSG_SITE("intermediate_buffer 3"));
    const int full = snprintf(scratch.get(), kScratchSize, ZUL_CATALOG_NOT_FOUND_TEXT, id, name,
                              nls_path, cat->print_string);
    most = fill_users_buffer(scratch.get(), stored_length(counted(full), 0), false, id);
  }
  if (stderr_is_destination()) {
    most = std::max(most, counted(fprintf(stderr, "\n" ZUL_CATALOG_NOT_FOUND_TEXT, id, name,
                                          nls_path, cat->print_string)));
  }
  if (log_is_destination()) {
    most = std::max(most, counted(fprintf(out.logFile, "\n" ZUL_CATALOG_NOT_FOUND_TEXT, id, name,
                                          nls_path, cat->print_string)));
    fflush(out.logFile);
  }
  return most;
}

}  // namespace
}  // namespace zul::msg

using namespace zul::msg;

ZUL_EXPORT int _sayMessage_noX(int severity, zul_catalog* cat, int msgnum, ...) {
  MessageLockGuard lock(MessageLockGuard::Wait::kHurried);
  if (!lock.held()) return 0;
  if (cat == nullptr || cat->status == kRecordClosed) return internal_error();
  char spare[16];
  const char* id = id_of(cat, msgnum, spare);
  if (cat->cat_found == 0) return catalog_not_found(cat, id);
  if (static_cast<unsigned>(severity) < out.message_level) return 0;

  const char* format = catgets(cat->catd, cat->set_id, msgnum, default_errstr);
  va_list args;
  va_start(args, msgnum);
  const MessageText text(format, id, &args);
  const char* prefix = prefix_of(severity);
  int most = 0;
  if (stderr_is_destination()) most = write_line(stderr, prefix, text);
  if (log_is_destination()) {
    write_date_line(out.logFile);
    fputc(' ', out.logFile);
    most = std::max(most, write_line(out.logFile, prefix, text));
    fflush(out.logFile);
  }
  if (out.msg_buffer == ZUL_MSG_TO_BUFFER) most = std::max(most, to_users_buffer(prefix, text, id));
  va_end(args);
  return most;
}
