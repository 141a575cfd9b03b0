// MPMD command files: shell-style word splitting without expansion, and task ranges.
#include "command_file.h"

#include <algorithm>

namespace zul::launcher {
namespace {

struct Line {
  std::vector<std::string> words;
  bool first_plain = false;  // the first word was written without quotes or backslashes
};

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// Splits one line into words. false with the reason for an unterminated quote or a backslash
// at the end of the line (a command line never goes on to the next).
bool split_words(std::string_view line, Line& out, std::string& why) {
  out = Line{};
  size_t i = 0;
  const size_t n = line.size();
  while (true) {
    while (i < n && blank(line[i])) ++i;
    if (i == n || line[i] == '#') return true;
    std::string word;
    bool plain = true;
    while (i < n && !blank(line[i])) {
      const char c = line[i];
      if (c == '\'') {
        plain = false;
        const size_t close = line.find('\'', i + 1);
        if (close == std::string_view::npos) {
          why = "a single quote is not closed";
          return false;
        }
        word.append(line.substr(i + 1, close - i - 1));
        i = close + 1;
      } else if (c == '"') {
        plain = false;
        for (++i;; ++i) {
          if (i == n) {
            why = "a double quote is not closed";
            return false;
          }
          if (line[i] == '"') break;
          // Inside double quotes a backslash keeps only what the shell would give a meaning.
          if (line[i] == '\\' && i + 1 < n &&
              std::string_view("\"\\$`").find(line[i + 1]) != std::string_view::npos)
            ++i;
          word += line[i];
        }
        ++i;
      } else if (c == '\\') {
        plain = false;
        if (i + 1 == n) {
          why = "a backslash ends the line";
          return false;
        }
        word += line[i + 1];
        i += 2;
      } else {
        word += c;
        ++i;
      }
    }
    if (out.words.empty()) out.first_plain = plain;
    out.words.push_back(std::move(word));
  }
}

bool is_range_word(std::string_view w) {
  if (w == "*") return true;
  return std::any_of(w.begin(), w.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
         std::all_of(w.begin(), w.end(), [](char c) { return (c >= '0' && c <= '9') || c == '-' || c == ','; });
}

// A task number of at most 9 digits (more is past any job); -1 when not a number.
long task_number(std::string_view t) {
  if (t.empty() || t.size() > 9) return t.empty() ? -1 : 1000000000L;
  long v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return -1;
    v = v * 10 + (c - '0');
  }
  return v;
}

// "3, 5-7, 9 and 2 more": tasks nobody runs, for a message.
std::string shown_tasks(const std::vector<int>& owner) {
  std::string s;
  int shown = 0, more = 0;
  const int n = static_cast<int>(owner.size());
  for (int t = 0; t < n; ++t) {
    if (owner[static_cast<size_t>(t)] >= 0) continue;
    int last = t;
    while (last + 1 < n && owner[static_cast<size_t>(last) + 1] < 0) ++last;
    if (shown < 5) {
      s += (shown ? ", " : "") + std::to_string(t) + (last > t ? "-" + std::to_string(last) : "");
      ++shown;
    } else {
      ++more;
    }
    t = last;
  }
  if (more > 0) s += " and " + std::to_string(more) + " more";
  return s;
}

std::string at_line(int number, const std::string& what) {
  return "line " + std::to_string(number) + ": " + what;
}

}  // namespace

bool parse_command_file(std::string_view text, int tasks, CommandFile& out, std::string& error) {
  out = CommandFile{};
  bool ranges = false;
  // Task t is run by the line owner[t] names (its index in out.apps); -1 while none does.
  std::vector<int> owner(static_cast<size_t>(tasks), -1);
  std::vector<int> line_of_app;  // the file's line number of each application
  int rest_app = -1;             // the "*" line's application
  int line_number = 0;
  for (size_t pos = 0; pos < text.size();) {
    // One line per task: what is past the job's last task is not read.
    if (!ranges && !out.apps.empty() && static_cast<int>(out.apps.size()) == tasks) break;
    const size_t end = std::min(text.find('\n', pos), text.size());
    const std::string_view raw = text.substr(pos, end - pos);
    pos = end + 1;
    ++line_number;
    Line line;
    std::string why;
    if (!split_words(raw, line, why)) {
      error = at_line(line_number, why);
      return false;
    }
    if (line.words.empty()) continue;
    if (out.apps.empty()) ranges = line.first_plain && is_range_word(line.words[0]);
    if (!ranges) {
      out.app_of_task.push_back(static_cast<int>(out.apps.size()));
      out.apps.push_back(std::move(line.words));
      continue;
    }
    const int app = static_cast<int>(out.apps.size());
    const std::string range = line.words[0];
    if (!line.first_plain || !is_range_word(range)) {
      error = at_line(line_number, "'" + range + "' is not a task range; in a file of task ranges "
                                   "every line starts with one (such as 0-3, 4,6 or *)");
      return false;
    }
    if (line.words.size() == 1) {
      error = at_line(line_number, "the tasks " + range + " have no program");
      return false;
    }
    if (range == "*") {
      if (rest_app >= 0) {
        error = at_line(line_number, "a second '*' (the first is on line " +
                                         std::to_string(line_of_app[static_cast<size_t>(rest_app)]) + ")");
        return false;
      }
      rest_app = app;
    } else {
      for (size_t a = 0; a <= range.size();) {
        const size_t comma = std::min(range.find(',', a), range.size());
        const std::string_view item = std::string_view(range).substr(a, comma - a);
        a = comma + 1;
        const size_t dash = item.find('-');
        const long lo = task_number(item.substr(0, dash));
        const long hi = dash == std::string_view::npos ? lo : task_number(item.substr(dash + 1));
        if (lo < 0 || hi < 0 || hi < lo) {
          error = at_line(line_number, "'" + std::string(item) + "' in '" + range +
                                           "' is not a task number or a range of them");
          return false;
        }
        if (hi >= tasks) {
          error = at_line(line_number, "'" + std::string(item) + "' names tasks past the job's " +
                                           std::to_string(tasks) + " (0 to " +
                                           std::to_string(tasks - 1) + ")");
          return false;
        }
        for (long t = lo; t <= hi; ++t) {
          int& o = owner[static_cast<size_t>(t)];
          if (o >= 0) {
            // Named twice on this very line, whose application is not recorded yet.
            const int first = o == app ? line_number : line_of_app[static_cast<size_t>(o)];
            error = at_line(line_number, "task " + std::to_string(t) + " is named again (line " +
                                             std::to_string(first) + " runs it)");
            return false;
          }
          o = app;
        }
      }
    }
    line.words.erase(line.words.begin());
    out.apps.push_back(std::move(line.words));
    line_of_app.push_back(line_number);
  }
  if (!ranges) {
    if (static_cast<int>(out.apps.size()) < tasks) {
      error = "it has " + std::to_string(out.apps.size()) + " command line(s) for " +
              std::to_string(tasks) + " tasks";
      return false;
    }
    return true;
  }
  if (rest_app >= 0)
    for (int& o : owner)
      if (o < 0) o = rest_app;
  if (std::find(owner.begin(), owner.end(), -1) != owner.end()) {
    error = "no line runs task(s) " + shown_tasks(owner) + " (a line '* program' runs every task no other line names)";
    return false;
  }
  out.app_of_task = std::move(owner);
  return true;
}

}  // namespace zul::launcher
