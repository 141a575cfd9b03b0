// Settings with list values, with values gathered from several arguments, with more than one
// variable, and the settings that end the parse.
//
// List values are split into items in an 80-character working copy; a value that does not fit
// is bad as a whole (reported with the setting's message and the value) and nothing of it is
// read. Items are split at commas with empty items skipped, so a value with no item at all
// ("" or ",,") is reported as bad in the same way.
#include "settings/structured.h"

#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include "settings/scan.h"
#include "zul/settings.h"

namespace zul::settings {

namespace {

constexpr int kMaxBufferSize = 134217728;  // 128 MiB, also the largest instance count

bool is_blank(char c) { return c == ' ' || c == '\t'; }

char* trim(char* item) {
  while (is_blank(*item)) ++item;
  size_t n = strlen(item);
  while (n > 0 && is_blank(item[n - 1])) item[--n] = '\0';
  return item;
}

bool ends_with_comma(const char* text) {
  const size_t n = strlen(text);
  return n > 0 && text[n - 1] == ',';
}

// The items of one text, in a working copy of it.
class Items {
 public:
  // False when the text does not fit the working copy.
  bool load(const char* text) {
    const size_t n = strlen(text);
    save_ = nullptr;
    started_ = false;
    if (n >= sizeof area_) {
      area_[0] = '\0';
      return false;
    }
    memcpy(area_, text, n + 1);
    return true;
  }
  // The next non-empty item, or null.
  char* next() {
    char* item = strtok_r(started_ ? nullptr : area_, ",", &save_);
    started_ = true;
    return item;
  }

 private:
  char area_[kWorkArea] = {};
  char* save_ = nullptr;
  bool started_ = false;
};

// --- message-passing interfaces ---------------------------------------------------------------

constexpr Word kApis[] = {{"MPI", 1}, {"QUIL", 2}, {"MPI_QUIL", 4}};

int api_bit(const char* item) {
  for (const Word& w : kApis) {
    if (equals_upper(item, w.text)) return w.value;
  }
  return 0;
}

void add_api(Parse& p, int& bits, const char* label, const char* item) {
  if (const int bit = api_bit(item)) bits |= bit;
  else bad_value(p, label, item);
}

const char* api_text(int bits) {
  switch (bits) {
    case 1: return "mpi";
    case 2: return "quil";
    case 4: return "mpi_quil";
    case 3: return "mpi,quil";
    default: return nullptr;
  }
}

// --- counts -----------------------------------------------------------------------------------

void read_count(Parse& p, const char* label, const char* item, int* var) {
  if (pm_check_int(item, 1, INT_MAX, var, num("0031-308"), label, item) != 0) ++p.errors;
}

void read_affinity(Parse& p, const char* label, const char* item, const char* shown) {
  int scratch = 0;
  if (pm_check_int(item, -1, INT_MAX, &scratch, num("0031-308"), label, shown) != 0) ++p.errors;
}

bool affinity_word(const char* text) {
  return equals_upper(text, "SNI") || equals_upper(text, "MCM");
}

}  // namespace

// --- value readers ----------------------------------------------------------------------------

Outcome retry_value(Parse& p, Form, const Diag& d, const char* label, char* value) {
  const char* text = value;
  if (equals_upper(value, "WAIT")) {
    retry_wait = 1;
    text = "-9999999";
  }
  const ArgPair a = args_of(d, label, value);
  const bool bad = pm_check_int(text, -9999999, INT_MAX, &mp_retry, d.num, a.a1, a.a2) != 0;
  if (bad) ++p.errors;
  return {!bad, false, value};
}

Outcome io_buffer_value(Parse& p, Form form, const Diag& d, const char* label, char* value) {
  // A plain number is always reported under the flag's name; a product under the variable's
  // name when it came from the environment.
  const char* product_label = form == Form::Env ? "MP_IO_BUFFER_SIZE" : "io_buffer_size";
  const bool fits = strlen(value) < sizeof cp_save;
  if (fits) memcpy(cp_save, value, strlen(value) + 1);
  else bad_value(p, product_label, value);  // as typed, like every other report of it
  uppers(value);
  letter = all_digits(value) ? 0 : 1;
  if (!fits) return {false, false, value};
  if (letter == 0) {
    int n = 0;
    if (decimal_to_int(value, &n) != 0 || n > kMaxBufferSize) {
      bad_value(p, "io_buffer_size", cp_save);
      return {false, false, value};
    }
    return {true, false, value};
  }
  const SizeScan s = scan_size(value, "KM");
  if (!s.ok) {
    report(p, d, d.num, label, value);
    return {false, false, value};
  }
  const SizeProduct product = size_product(s.number, s.suffix);
  if (product.ok) mp_io_buffer_size = product.value;
  else report(p, d, d.num2, label, value);
  // The exact product is checked too: 4096M wraps to 0 in the int.
  const bool too_big = static_cast<unsigned int>(mp_io_buffer_size) > kMaxBufferSize ||
                       (product.ok && product.exact > kMaxBufferSize);
  if (too_big) bad_value(p, product_label, cp_save);
  return {product.ok && !too_big, false, value};
}

Outcome instances_value(Parse& p, Form, const Diag& d, const char* label, char* value) {
  bool valid = false;
  if (strlen(value) < sizeof cp_save) {
    memcpy(cp_save, value, strlen(value) + 1);
    uppers(cp_save);
    if (strcmp(cp_save, "MAX") == 0) {
      valid = true;
    } else {
      const long long n = strtoll(value, nullptr, 10);
      valid = n >= 1 && n <= kMaxBufferSize;
    }
  }
  if (!valid) report(p, d, d.num, label, value);
  mp_instances = value;
  instances_set = 1;
  return {valid, false, value};
}

// --- environment rows -------------------------------------------------------------------------

bool task_affinity_env(Parse& p, const EnvRow& row, char* value) {
  if (value == nullptr) {
    pm_putenv(row.name, "-1");
    return false;
  }
  if (strchr(value, ',') == nullptr) {
    if (!affinity_word(value)) {
      mp_mcm_list_used = 1;
      read_affinity(p, row.name, value, value);
    }
    return false;
  }
  mp_mcm_list_used = 1;
  Items items;
  if (!items.load(value) || items.next() == nullptr) {
    bad_value(p, row.name, value);
    return false;
  }
  // Only the second item is validated; the value stays in the environment for its readers.
  char* second = items.next();
  if (second == nullptr) bad_value(p, row.name, value);
  else read_affinity(p, row.name, trim(second), value);
  return false;
}

bool msg_api_env(Parse& p, const EnvRow& row, char* value) {
  if (value == nullptr) {
    mp_msg_api = 1;
    pm_putenv(row.name, "MPI");
    return false;
  }
  Items items;
  int bits = mp_msg_api;
  int seen = 0;
  if (items.load(value)) {
    for (char* item = items.next(); item != nullptr && seen < 2; item = items.next(), ++seen)
      add_api(p, bits, row.name, trim(item));
  }
  if (seen == 0) bad_value(p, row.name, value);
  mp_msg_api = bits;
  msg_api_set = 1;
  return false;
}

bool rdma_count_env(Parse& p, const EnvRow& row, char* value) {
  if (value == nullptr) return false;
  Items items;
  char* first = items.load(value) ? items.next() : nullptr;
  if (first == nullptr) {
    bad_value(p, row.name, value);
    return false;
  }
  read_count(p, row.name, trim(first), &mp_rdma_count_mpi);
  if (char* second = items.next()) {
    read_count(p, row.name, trim(second), &mp_rdma_count_quil);
  } else {
    // A single count is the second one.
    mp_rdma_count_quil = mp_rdma_count_mpi;
    mp_rdma_count_mpi = INT_MIN;
  }
  return false;
}

bool corefile_format_env(Parse&, const EnvRow&, char* value) {
  if (value == nullptr) {
    mp_corefile_format = nullptr;
    return false;
  }
  say(ZUL_SEV_ERROR, num("0031-019"), value, nullptr);
  return true;
}

bool batch_env(Parse&, const EnvRow&, char*) {
  const char* batch = getenv("QJOBSBATCH");
  mp_batch = (batch != nullptr && (batch[0] == 'Y' || batch[0] == 'y')) ? 1 : 0;
  return false;
}

// --- flags ------------------------------------------------------------------------------------

bool msg_api_flag(Parse& p, Scan& s, const FlagRow& f) {
  char* value = s.at();
  int bits = mp_msg_api;
  Items items;
  bool second_entry = false;  // the value ended with its comma: the next entry is item two
  bool look_next = false;     // a following "," or ",item" may bring item two
  if (!items.load(value)) {
    bad_value(p, f.name, value);
  } else if (strchr(value, ',') == nullptr) {
    add_api(p, bits, f.name, value);
    look_next = true;
  } else {
    int seen = 0;
    for (char* item = items.next(); item != nullptr && seen < 2; item = items.next(), ++seen)
      add_api(p, bits, f.name, item);
    if (seen == 0) bad_value(p, f.name, value);
    else if (seen == 1 && ends_with_comma(value)) second_entry = true;
    else look_next = true;
  }
  s.take();
  if (second_entry && s.more()) {
    add_api(p, bits, f.name, s.at());
    s.take();
  } else if (look_next && s.more()) {
    char* next = s.at();
    if (strcmp(next, ",") == 0) {
      s.take();
      if (s.more()) {
        add_api(p, bits, f.name, s.at());
        s.take();
      }
    } else if (next[0] == ',') {
      Items tail;
      if (!tail.load(next)) bad_value(p, f.name, next);
      else if (char* item = tail.next()) add_api(p, bits, f.name, item);
      s.take();
    }
  }
  mp_msg_api = bits;
  if (const char* text = api_text(bits)) pm_putenv("MP_MSG_API", text);
  msg_api_set = 1;
  return false;
}

bool rdma_count_flag(Parse& p, Scan& s, const FlagRow& f) {
  char* value = s.at();
  Items items;
  bool look_next = false;
  if (!items.load(value)) {
    bad_value(p, f.name, value);
    s.take();
    return false;
  }
  if (strchr(value, ',') == nullptr) {
    read_count(p, f.name, value, &mp_rdma_count_quil);
    s.take();
    look_next = true;
  } else {
    char* first = items.next();
    char* second = first != nullptr ? items.next() : nullptr;
    s.take();
    if (first == nullptr) {
      bad_value(p, f.name, value);
      return false;
    }
    read_count(p, f.name, first, &mp_rdma_count_mpi);
    if (second != nullptr) {
      read_count(p, f.name, second, &mp_rdma_count_quil);
      look_next = true;
    } else if (ends_with_comma(value) && s.more()) {
      read_count(p, f.name, s.at(), &mp_rdma_count_quil);
      s.take();
    }
  }
  if (!look_next || !s.more()) return false;
  // "4 , 8" or "4 ,8": the count read so far becomes the first one.
  char* next = s.at();
  if (strcmp(next, ",") == 0) {
    s.take();
    if (s.more()) {
      mp_rdma_count_mpi = mp_rdma_count_quil;
      read_count(p, f.name, s.at(), &mp_rdma_count_quil);
      s.take();
    }
  } else if (next[0] == ',') {
    Items tail;
    if (!tail.load(next)) {
      bad_value(p, f.name, next);
    } else if (char* item = tail.next()) {
      mp_rdma_count_mpi = mp_rdma_count_quil;
      read_count(p, f.name, item, &mp_rdma_count_quil);
    }
    s.take();
  }
  return false;
}

bool task_affinity_flag(Parse& p, Scan& s, const FlagRow& f) {
  char* current = s.at();
  if (strchr(current, ',') == nullptr) {
    if (!affinity_word(current)) {
      mp_mcm_list_used = 1;
      read_affinity(p, f.name, current, current);
    }
  } else {
    // A list, possibly split by the shell into several arguments: gather entries until one
    // begins with '-'. The last entry taken is the one recorded.
    mp_mcm_list_used = 1;
    Items items;
    bool fits = items.load(current);
    if (!fits) bad_value(p, f.name, current);
    else if (char* first = items.next()) read_affinity(p, f.name, first, current);
    while (fits && s.after() != nullptr) {
      if (char* item = items.next()) {
        read_affinity(p, f.name, item, current);
        continue;
      }
      if (s.after()[0] == '-') break;
      s.take();
      current = s.at();
      if (strchr(current, ',') == nullptr) {
        read_affinity(p, f.name, current, current);
        items.load("");
      } else if (!(fits = items.load(current))) {
        bad_value(p, f.name, current);
      } else if (char* first = items.next()) {
        read_affinity(p, f.name, first, current);
      }
    }
  }
  mp_task_affinity = current;
  pm_putenv("MP_TASK_AFFINITY", current);
  s.take();
  return false;
}

bool corefile_format_flag(Parse&, Scan& s, const FlagRow&) {
  // Refused whatever it says; the value stays in the vector.
  const char* value = s.at();
  if (value[0] != '\0') say(ZUL_SEV_ERROR, num("0031-019"), value, nullptr);
  else say(ZUL_SEV_ERROR, num("0031-308"), "corefile_format", value);
  return true;
}

}  // namespace zul::settings
