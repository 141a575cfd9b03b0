// MPMD command files: words as a shell splits them (and nothing expanded), the two forms, and
// the errors, each with the line it is on.
#include "command_file.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zul::launcher {
namespace {

using Words = std::vector<std::string>;

// One row of the table. A null error means the parse must succeed and both expected vectors are
// compared; otherwise only the message is checked, so failing rows leave the vectors empty.
struct Case {
  const char* name;
  const char* text;
  int tasks;
  std::vector<Words> apps;        // expected, when error is null
  // Indexed by task, each value an index into apps, which keeps file order: "2-3 ./b x" before
  // "0,1 ./a" gives {1, 1, 0, 0}, as tasks 0 and 1 run the second program.
  std::vector<int> app_of_task;
  const char* error = nullptr;    // a part of the message
};

TEST(CommandFile, FormsWordsAndErrors) {
  // The first command line settles the form: after a quoted '7', the bare 7 on the next line is a
  // program too, while after "0 ./a" a line starting with ./b is an error. C++ escaping hides the
  // file's text: the double-quoted word there reads c\"d\\e\x and parses to c"d\e\x, the backslash
  // before x staying.
  const Case cases[] = {
      {"one line per task, extra lines unread", "a 1\n\n# c\nb\nc 'open\n", 2, {{"a", "1"}, {"b"}}, {0, 1}},
      {"quotes and backslashes",
       "p 'a  b' \"c\\\"d\\\\e\\x\" f\\ g '' \"$HOME\" * 'it''s' x#y # comment\n", 1,
       {{"p", "a  b", "c\"d\\e\\x", "f g", "", "$HOME", "*", "its", "x#y"}}, {0}},
      {"a quoted hash is a word", "p '#' \"#\" \\#\n", 1, {{"p", "#", "#", "#"}}, {0}},
      {"task ranges", "# head\n2-3 ./b x\n0,1 ./a\n", 4, {{"./b", "x"}, {"./a"}}, {1, 1, 0, 0}},
      {"star takes the rest", "1 ./one\n* ./rest\n3-3 ./three\n", 5, {{"./one"}, {"./rest"}, {"./three"}},
       {1, 0, 1, 2, 1}},
      {"a star with nothing left", "0 ./a\n* ./b\n", 1, {{"./a"}, {"./b"}}, {0}},
      {"a quoted number is a program", "'7' x\n7 y\n", 2, {{"7", "x"}, {"7", "y"}}, {0, 1}},
      {"CRLF lines", "0 ./a\r\n1 ./b\r\n", 2, {{"./a"}, {"./b"}}, {0, 1}},
      {"too few lines", "a\n\n# no\n", 2, {}, {}, "has 1 command line(s) for 2 tasks"},
      {"empty file", "", 1, {}, {}, "has 0 command line(s) for 1 tasks"},
      {"open single quote", "a\nb 'x\n", 2, {}, {}, "line 2: a single quote is not closed"},
      {"open double quote", "a \"x\\\"\n", 1, {}, {}, "line 1: a double quote is not closed"},
      {"trailing backslash", "a x\\\n", 1, {}, {}, "line 1: a backslash ends the line"},
      {"overlap", "0-2 ./a\n\n2,3 ./b\n", 4, {}, {}, "line 3: task 2 is named again (line 1 runs it)"},
      {"overlap_on_one_line", "0,0 ./a\n1 ./b\n", 2, {}, {}, "line 1: task 0 is named again (line 1 runs it)"},
      {"past the job", "0-3 ./a\n4 ./b\n", 4, {}, {}, "line 2: '4' names tasks past the job's 4 (0 to 3)"},
      {"huge number", "0-99999999999 ./a\n", 4, {}, {}, "line 1: '0-99999999999' names tasks past"},
      {"tasks left", "0 ./a\n2 ./b\n", 7, {}, {}, "no line runs task(s) 1, 3-6"},
      {"reversed range", "3-1 ./a\n", 4, {}, {}, "line 1: '3-1' in '3-1' is not a task number"},
      {"empty item", "0,,1 ./a\n", 2, {}, {}, "line 1: '' in '0,,1' is not a task number"},
      {"dangling dash", "0- ./a\n", 2, {}, {}, "line 1: '0-' in '0-' is not a task number"},
      {"no program", "0-1\n", 2, {}, {}, "line 1: the tasks 0-1 have no program"},
      {"line without a range", "0 ./a\n./b\n", 2, {}, {}, "line 2: './b' is not a task range"},
      {"second star", "* ./a\n* ./b\n", 2, {}, {}, "line 2: a second '*' (the first is on line 1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh for each row, so no result or message carries over from the row before.
    CommandFile got;
    std::string error;
    const bool ok = parse_command_file(c.text, c.tasks, got, error);
    if (c.error != nullptr) {
      EXPECT_FALSE(ok);
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
      // The parsed result is not looked at after a refusal.
      continue;
    }
    // A failure here ends the whole test, leaving later rows unrun, whereas the EXPECT checks let
    // the loop go on.
    ASSERT_TRUE(ok) << error;
    EXPECT_EQ(got.apps, c.apps);
    EXPECT_EQ(got.app_of_task, c.app_of_task);
  }
}

}  // namespace
}  // namespace zul::launcher
