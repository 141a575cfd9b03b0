// The exported value operations, each as a table of texts and the results they must give.
#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zul/messages.h"
#include "zul/settings.h"

namespace {

// Put into an output before a call; finding it there afterwards proves that the call did not
// write.
constexpr int kUnset = 0x5a5a;

// A row whose l3 equals l2 goes to the two-letter scan, any other row to pm_scan_str3. digits and
// suffix are compared only when result is 0.
struct ScanCase {
  const char* text;
  char l1, l2, l3;
  int result;
  const char* digits;  // when accepted
  char suffix;
};

// An accepted text is an optional plus, digits, one of the given letters in the same case, and at
// most one B: "64KB" splits into "64" and 'K', while "64KBB" fails. The letter is required but the
// digits are not, so "64" fails and "K" passes with an empty digit text. "7B" fails even with 'B'
// among the letters.
TEST(ScanStr, DigitRunAndSuffix) {
  const ScanCase cases[] = {
      {"64K", 'K', 'M', 'M', 0, "64", 'K'},   {"64KB", 'K', 'M', 'M', 0, "64", 'K'},
      {"64KBB", 'K', 'M', 'M', 1, "", 0},     {"64KX", 'K', 'M', 'M', 1, "", 0},
      {"64", 'K', 'M', 'M', 1, "", 0},        {"64G", 'K', 'M', 'M', 1, "", 0},
      {"+8M", 'K', 'M', 'M', 0, "+8", 'M'},   {"K", 'K', 'M', 'M', 0, "", 'K'},
      {"-5K", 'K', 'M', 'M', 1, "", 0},       {"64k", 'K', 'M', 'M', 1, "", 0},
      {"1+2K", 'K', 'M', 'M', 1, "", 0},      {"3G", 'G', 'M', 'K', 0, "3", 'G'},
      {"3GB", 'G', 'M', 'K', 0, "3", 'G'},    {"7B", 'B', 'K', 'M', 1, "", 0},
      {"", 'K', 'M', 'M', 1, "", 0},
  };
  for (const ScanCase& c : cases) {
    // Sized for the whole text and its null. The 'z' filling means that the scan has to write the
    // terminator itself.
    std::vector<char> digits(strlen(c.text) + 1, 'z');
    char suffix = 0;
    const int got = c.l3 == c.l2 ? pm_scan_str(c.text, c.l1, c.l2, &suffix, digits.data())
                                 : pm_scan_str3(c.text, c.l1, c.l2, c.l3, &suffix, digits.data());
    EXPECT_EQ(got, c.result) << c.text;
    if (c.result == 0) {
      EXPECT_STREQ(digits.data(), c.digits) << c.text;
      EXPECT_EQ(suffix, c.suffix) << c.text;
    }
  }
}

// The refused sizes 5G, 4097M and 4194305K lie above 4 GiB, the last by just 1024 bytes. 4096M is
// exactly 2^32, whose low 32 bits are 0, and 2G is 2^31, which reads as INT_MIN in an int. Zero,
// negative numbers and unknown letters are refused with the output untouched.
TEST(CheckIt, LimitsAndProducts) {
  struct Case {
    int number;
    char suffix;
    int result;
    int value;
  } cases[] = {
      {5, 'G', 1, kUnset},       {4097, 'M', 1, kUnset},     {4194305, 'K', 1, kUnset},
      {0, 'K', 1, kUnset},       {-3, 'M', 1, kUnset},       {3, 'K', 0, 3072},
      {1, 'G', 0, 1073741824},   {4096, 'M', 0, 0},          {2, 'G', 0, INT_MIN},
      {3, 'X', 1, kUnset},
  };
  for (const Case& c : cases) {
    int value = kUnset;
    EXPECT_EQ(pm_checkit(c.number, c.suffix, &value), c.result) << c.number << c.suffix;
    EXPECT_EQ(value, c.value) << c.number << c.suffix;
  }
  long long big = 7;
  EXPECT_EQ(pm_checkll(5, 'G', &big), 0);
  EXPECT_EQ(big, 5368709120LL);
  // Unlike pm_checkit, the long long form takes a negative number: -2 * 1024 = -2048.
  EXPECT_EQ(pm_checkll(-2, 'K', &big), 0);
  EXPECT_EQ(big, -2048);
  // Reset to a value that no earlier call produced, so the last check can tell that a refusal
  // leaves it alone.
  big = 7;
  EXPECT_EQ(pm_checkll(2, 'B', &big), 1);
  EXPECT_EQ(big, 7);
}

// A refused size stores 0 here, so kUnset appears in no row. A plain number too large for int
// gives ERANGE and INT_MAX instead. The text itself is raised to upper case in place, as "2mb" to
// "2MB", and callers must therefore pass writable memory.
TEST(Atoi, NumbersAndSizes) {
  struct Case {
    const char* text;
    int result;
    int value;
    const char* after;  // the caller's text afterwards
  } cases[] = {
      {"123", 0, 123, "123"},     {"0K", 1, 0, "0K"},          {"2M", 0, 2097152, "2M"},
      {"1G", 1, 0, "1G"},         {"+5", 1, 0, "+5"},          {"4k", 0, 4096, "4K"},
      {"", 0, 0, ""},             {"2mb", 0, 2097152, "2MB"},  {"5000M", 1, 0, "5000M"},
      {"2147483648", ERANGE, INT_MAX, "2147483648"},
      {"99999999999999999999K", 1, 0, "99999999999999999999K"},
  };
  for (const Case& c : cases) {
    std::string text = c.text;
    int value = kUnset;
    EXPECT_EQ(pm_atoi(text.data(), &value), c.result) << c.text;
    EXPECT_EQ(value, c.value) << c.text;
    EXPECT_EQ(text, c.after) << c.text;
  }
}

// Differs from pm_atoi in several rows: "0K" and G sizes are accepted, and a refused text leaves
// the output unwritten. With a suffix the digits are held to INT_MAX before the product, so
// "99999999999G" gives 2147483647 * 2^30.
TEST(Atoll, NumbersAndSizes) {
  struct Case {
    const char* text;
    int result;
    long long value;
  } cases[] = {
      {"0K", 0, 0},  {"3G", 0, 3221225472LL}, {"3g", 0, 3221225472LL}, {"12", 0, 12},
      {"5x", 1, kUnset}, {"-1K", 1, kUnset},   {"99999999999G", 0, 2147483647LL * 1073741824LL},
      {"99999999999999999999", ERANGE, LLONG_MAX},
  };
  for (const Case& c : cases) {
    std::string text = c.text;
    long long value = kUnset;
    EXPECT_EQ(pm_atoll(text.data(), &value), c.result) << c.text;
    EXPECT_EQ(value, c.value) << c.text;
  }
}

// Form is judged before range. A malformed text (null, empty, a bare sign, a leading blank,
// trailing letters) leaves the output alone, but a well-formed number outside 1..INT_MAX is stored
// and still refused: "-5" gives result 1 and value -5. "3000000000" is stored as INT_MAX, which
// lies in range, and is refused all the same.
TEST(CheckInt, FormAndRange) {
  struct Case {
    const char* text;
    int result;
    int value;
  } cases[] = {
      {"+7", 0, 7},          {"-5", 1, -5},       {"7x", 1, kUnset},  {"", 1, kUnset},
      {nullptr, 1, kUnset},  {"+", 1, kUnset},    {"-", 1, kUnset},   {"3000000000", 1, INT_MAX},
      {"2147483647", 0, INT_MAX}, {" 7", 1, kUnset}, {"0", 1, 0},
  };
  for (const Case& c : cases) {
    int value = kUnset;
    EXPECT_EQ(pm_check_int(c.text, 1, INT_MAX, &value, -1, nullptr, nullptr), c.result)
        << (c.text ? c.text : "(null)");
    EXPECT_EQ(value, c.value) << (c.text ? c.text : "(null)");
  }
}

// The given flag is set even for the refused "0", but the variable stays unset. An accepted text
// reaches the environment as typed, "+4" rather than "4".
TEST(GetClInt, WritesTheEnvironmentOnlyWhenValid) {
  unsetenv("ZUL_T_INT");
  int value = 0, given = 0;
  EXPECT_EQ(pm_getCL_int("0", 1, 9, &value, &given, "ZUL_T_INT", -1, nullptr, nullptr), 1);
  EXPECT_EQ(given, 1);
  EXPECT_EQ(getenv("ZUL_T_INT"), nullptr);
  EXPECT_EQ(pm_getCL_int("+4", 1, 9, &value, &given, "ZUL_T_INT", -1, nullptr, nullptr), 0);
  EXPECT_EQ(value, 4);
  EXPECT_STREQ(getenv("ZUL_T_INT"), "+4");
}

// YES needs just its three letters, so "YESSIR" passes, but NO must end after two: "NOPE" fails.
// Case does not matter, and the copy is the upper-case word, not the text given.
TEST(CheckBool, FirstThreeLetters) {
  struct Case {
    const char* text;
    int result;
    int value;
    const char* copy;
  } cases[] = {
      {"yes", 0, 1, "YES"}, {"Yes", 0, 1, "YES"}, {"YESSIR", 0, 1, "YES"}, {"no", 0, 0, "NO"},
      {"No", 0, 0, "NO"},   {"n", 1, kUnset, nullptr}, {"NOPE", 1, kUnset, nullptr},
      {"true", 1, kUnset, nullptr}, {"Y", 1, kUnset, nullptr}, {"", 1, kUnset, nullptr},
      {"ye", 1, kUnset, nullptr},
  };
  for (const Case& c : cases) {
    int value = kUnset;
    char* copy = nullptr;
    EXPECT_EQ(pm_check_bool(c.text, &value, &copy, -1, nullptr, nullptr), c.result) << c.text;
    EXPECT_EQ(value, c.value) << c.text;
    if (c.copy != nullptr) EXPECT_STREQ(copy, c.copy) << c.text;
    else EXPECT_EQ(copy, nullptr) << c.text;
    // The caller owns the copy. It is still null for refused words, which free accepts.
    free(copy);
  }
}

// The text handed back is the caller's own pointer, so there is nothing to free. The environment
// receives the standard word "YES", where pm_getCL_int would write the text as typed.
TEST(GetClBool, WritesTheWordAndHandsBackTheText) {
  unsetenv("ZUL_T_BOOL");
  char text[] = "yesplease";
  char* out = nullptr;
  int value = kUnset, given = 0;
  EXPECT_EQ(pm_getCL_bool(text, &out, &value, "ZUL_T_BOOL", &given, -1, nullptr, nullptr), 0);
  EXPECT_EQ(out, text);
  EXPECT_EQ(value, 1);
  EXPECT_EQ(given, 1);
  EXPECT_STREQ(getenv("ZUL_T_BOOL"), "YES");

  char bad[] = "nah";
  // Cleared so that the refused call has to set it again. value and the variable must keep what
  // the first call left.
  given = 0;
  EXPECT_EQ(pm_getCL_bool(bad, &out, &value, "ZUL_T_BOOL", &given, -1, nullptr, nullptr), 1);
  EXPECT_EQ(out, bad);
  EXPECT_EQ(value, 1);
  EXPECT_EQ(given, 1);
  EXPECT_STREQ(getenv("ZUL_T_BOOL"), "YES");
  // All outputs optional.
  EXPECT_EQ(pm_getCL_bool(bad, nullptr, nullptr, nullptr, nullptr, -1, nullptr, nullptr), 1);
}

TEST(Uppers, InPlaceAndNull) {
  char text[] = "ab1_Cd";
  uppers(text);
  EXPECT_STREQ(text, "AB1_CD");
  // Null must be accepted; the test passes by returning.
  uppers(nullptr);
}

// pm_store_EV gives the caller a separate copy to free. Through pm_putenv a value may itself hold
// '=', and an empty value leaves the variable defined, so getenv returns "" and not null.
TEST(StoreAndPutenv, HeapCopiesThatTheEnvironmentKeeps) {
  char* copy = nullptr;
  const char original[] = "value";
  pm_store_EV(original, &copy);
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy, original);
  EXPECT_STREQ(copy, "value");
  free(copy);

  pm_putenv("ZUL_T_ENV", "a=b");
  EXPECT_STREQ(getenv("ZUL_T_ENV"), "a=b");
  pm_putenv("ZUL_T_ENV2", "");
  EXPECT_STREQ(getenv("ZUL_T_ENV2"), "");
}

// index names the current argument and remaining counts those from it to the end. Stepping over
// moves index from 1 to 2; removing keeps index and pulls the later entries down, so index then
// names the next argument. Either way remaining falls by one.
TEST(DeleteArg, RemoveAndStepOver) {
  char a0[] = "p", a1[] = "a", a2[] = "b", a3[] = "c";
  char* v[] = {a0, a1, a2, a3, nullptr};
  int index = 1, remaining = 3;
  pm_delete_arg(0, &index, &remaining, 4, v);
  EXPECT_EQ(index, 2);
  EXPECT_EQ(remaining, 2);
  pm_delete_arg(1, &index, &remaining, 4, v);  // removes b
  EXPECT_EQ(index, 2);
  EXPECT_EQ(remaining, 1);
  EXPECT_EQ(v[2], a3);
  EXPECT_EQ(v[3], nullptr);
  pm_delete_arg(1, &index, &remaining, 4, v);  // the last entry: index is on the null
  EXPECT_EQ(index, 2);
  EXPECT_EQ(remaining, 0);
  // The stepped-over argument is still in place, and the freed places behind it are null.
  EXPECT_EQ(v[1], a1);
  EXPECT_EQ(v[2], nullptr);
  EXPECT_EQ(v[3], nullptr);
  EXPECT_EQ(v[4], nullptr);
}

// Levels 0 to 2 lower the message level from 2 to 0 with debugging off; 3 to 6 raise the debug
// level from 1 to 4. Values outside that range, here 7 and -1, give message level 0 and debug
// level 2.
TEST(SetMsglevels, InformationLevelsToMessageAndDebugLevels) {
  struct Case {
    int info, message, debug;
  } cases[] = {{0, 2, 0}, {1, 1, 0}, {2, 0, 0}, {3, 0, 1}, {4, 0, 2},
               {5, 0, 3}, {6, 0, 4}, {7, 0, 2}, {-1, 0, 2}};
  for (const Case& c : cases) {
    pm_set_msglevels(c.info);
    // Each setter hands back the level it replaces. A request for message level 1 is kept
    // out by the message subsystem when 1 is also the user's level, so it cannot be read back.
    const int message = setMessageLevel_noX(0);
    if (c.message != 1) {
      EXPECT_EQ(message, c.message) << c.info;
    }
    // Reading the level also resets it to 0, so one case leaves nothing for the next.
    EXPECT_EQ(setDebugLevel_noX(0), c.debug) << c.info;
  }
}

}  // namespace
