// Scripts made to break a parser: numbers of hundreds of digits, every byte value in
// every place of a command, megabytes without a marker, a million commands, lists cut
// short. Each ends with the right message, or with the right bytes in the target and an
// undo file that puts them back.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "run/patch_run.h"
#include "script/command_interpreter.h"
#include "script/script_reader.h"
#include "test_util.h"

namespace zuta::testing {
namespace {

using namespace std::string_literals;

// Each byte is the digit of its own position, so a byte written to the wrong place shows at once.
// It is also the target that refused() expects by default.
constexpr char kDigits[] = "0123456789";
// A fixed start value makes std::mt19937 give the same bytes in every run, so a failure can be
// repeated.
constexpr uint32_t kRngStart = 20240611;

// What one run must end with: the status, the message after the banner, the target.
struct Want {
  int status;
  std::string message;
  std::string target;
};

Want ok(std::string target) { return {0, "", std::move(target)}; }
// The default target stands for a script refused before it wrote anything to kDigits. Where
// earlier commands have written, the caller must pass the changed bytes, because they stay in the
// target.
Want refused(std::string message, std::string target = kDigits) { return {1, std::move(message), std::move(target)}; }

// Puts bytes into target at position, growing it as a write past its end does.
void put(std::string& target, std::size_t position, const std::string& bytes) {
  // The growth must come first: replace() throws when position lies past the end. Writing "A" at
  // 12 into ten bytes gives 13 bytes, with NULs at 10 and 11.
  if (target.size() < position + bytes.size()) target.resize(position + bytes.size(), '\0');
  target.replace(position, bytes.size(), bytes);
}

// Takes target by value, so the caller's string stays as it was and can serve as the undo check's
// original.
std::string with(std::string target, std::size_t position, const std::string& bytes) {
  put(target, position, bytes);
  return target;
}

// value must be 0 to 255, since its high half indexes kHex directly: 10 gives "byte 0x0a".
std::string byteName(int value) {
  static constexpr char kHex[] = "0123456789abcdef";
  return "byte 0x"s + kHex[value >> 4] + kHex[value & 0xf];
}

// These helpers take int, so that values from 128 to 255 stay positive whatever the sign of char,
// and they do not depend on the locale.
bool isDigit(int c) { return c >= '0' && c <= '9'; }
bool isSpace(int c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
// Returns 0 to 15, or -1 for a byte that is no hex digit; callers must test for -1 before
// shifting.
int hexValue(int c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Both methods write T and P.PAT afresh, run the script and compare status, message and target
// with a Want. Only expectRun also checks the error output and the undo file, so a new case
// belongs there unless it needs thousands of runs.
class HostileTest : public TempDirTest {
 protected:
  // Runs script on before inside this process: quick enough for a run per byte value.
  void expectQuickRun(const std::string& before, const std::string& script, const Want& want) const {
    // The tests loop over many scripts in one folder, so the undo file of the run before must go
    // first.
    remove("P.old");
    write("T", before);
    write("P.PAT", script);
    // argv keeps only pointers, so both paths need named strings that outlive the call.
    const std::string target = path("T");
    const std::string patch = path("P.PAT");
    const char* argv[] = {"zuta", target.c_str(), patch.c_str(), nullptr};
    std::ostringstream out, err;
    EXPECT_EQ(PatchRun(out, err, fs_).run(3, argv), want.status);
    EXPECT_EQ(out.str(), kBanner + want.message);
    EXPECT_EQ(read("T"), want.target);
  }

  // Runs script on before with the built zuta and an undo file, then applies the undo
  // file: the target's first before.size() bytes must be back.
  void expectRun(const std::string& before, const std::string& script, const Want& want) const {
    remove("P.old");
    write("T", before);
    write("P.PAT", script);
    RunResult run = zuta({"T", "P.PAT"});
    EXPECT_EQ(run.status, want.status);
    // EXPECT_TRUE with a cut-off text keeps a failure from printing megabytes; EXPECT_EQ would
    // print both strings whole.
    EXPECT_TRUE(run.out == platformText(kBanner + want.message)) << run.out.substr(0, 500);
    // The note depends on the bytes, not on the message: a refused run that had already written
    // something must say that the target changed in part.
    std::string note = want.target == before ? notChanged("T") : changedInPart("T", "P.old");
    EXPECT_EQ(run.err, want.status == 0 ? "" : platformText(note));
    EXPECT_TRUE(read("T") == want.target) << "target differs";
    RunResult undo = zuta({"T", "P.old"});
    // A run that was refused may leave an undo file without an end command or without any command,
    // so those two messages count as a proper end too. The bytes compared below decide whether it
    // worked.
    bool undo_ended = undo.status == 0 || undo.out == platformText(kBanner + kPrematureEnd) ||
                      undo.out == platformText(kBanner + kNoCommand);
    EXPECT_TRUE(undo_ended) << undo.out.substr(0, 500);
    // Only the front is compared, because a target that the script made longer may stay longer
    // after the undo.
    EXPECT_TRUE(read("T").substr(0, before.size()) == before) << "undo file does not restore the target";
  }
};

// ---- Numbers ----

TEST_F(HostileTest, NumbersOfHundredsOfDigitsWrap) {
  const std::string target(64, '.');
  // 10^k is a multiple of 2^32 from k = 32 on, and of 256 from k = 8 on.
  const std::string ten_to_300 = "1" + std::string(300, '0');
  // This is 10^500 - 1. As 10^500 is 0 modulo 2^32, the number wraps to 0xffffffff, which is -1 as
  // a signed 32-bit value.
  const std::string nines = std::string(500, '9');
  // Any digits followed by 32 more: only the last 32 count.
  const std::string pi_digits = "31415926535897932384626433832795028841971693993751";
  // 200 digits. A row adds 32 more, such as 30 zeros and "37", which multiplies these by 10^32, a
  // multiple of 2^32, and leaves 37.
  const std::string big = pi_digits + pi_digits + pi_digits + pi_digits;
  // A start of -1 has its own message, while other negative starts are named by their wrapped
  // value, such as -3. The last two rows fix the length limit: 4093 zeros and "66" make a text of
  // 4095 bytes, which is accepted, and 4096 bytes are refused.
  struct Case {
    const char* name;
    std::string script;
    Want want;
  } cases[] = {
      {"start with 400 leading zeros", "@st" + std::string(400, '0') + "5\n@65\n@nd\n", ok(with(target, 5, "A"))},
      {"start of 10^300 is 0", "@st" + ten_to_300 + "\n@65\n@nd\n", ok(with(target, 0, "A"))},
      {"start of 10^500 - 1 is -1, no start", "@st" + nines + "\n@65\n@nd\n", refused(kNoStart, target)},
      {"start of -1 with 300 zeros", "@st-" + std::string(300, '0') + "1\n@65\n@nd\n", refused(kNoStart, target)},
      {"start of -(10^300 + 3)", "@st-" + std::string(ten_to_300).replace(300, 1, "3") + "\n@65\n@nd\n",
       refused(negativePosition(-3), target)},
      {"start after blanks and a sign", "@st \t\r\n+" + std::string(1000, '0') + "8\n@65\n@nd\n",
       ok(with(target, 8, "A"))},
      {"start of 232 digits ending in 37", "@st" + big + std::string(30, '0') + "37\n@66\n@nd\n",
       ok(with(target, 37, "B"))},
      {"start of minus 232 digits ending in 5", "@st-" + big + std::string(31, '0') + "5\n@66\n@nd\n",
       refused(negativePosition(-5), target)},
      {"byte with 300 leading zeros", "@st0\n@" + std::string(300, '0') + "65\n@nd\n", ok(with(target, 0, "A"))},
      {"byte of 10^4000 - 1 is 255", "@st1\n@" + std::string(4000, '9') + "\n@nd\n", ok(with(target, 1, "\xff"))},
      {"byte of 4095 digits", "@st2\n@" + std::string(4093, '0') + "66@nd\n", ok(with(target, 2, "B"))},
      {"byte of 4096 digits", "@st3\n@" + std::string(4096, '1') + "@nd\n", refused(kTooLong, target)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expectRun(target, c.script, c.want);
  }
}

// ---- Every byte value in every place ----

// A run for one byte value b in one place of a script, with what it must end with.
struct BytePlace {
  const char* name;
  // Gets the byte as a char to put into the script, while want gets the same value as an int from
  // 0 to 255, so its comparisons do not depend on the sign of char.
  std::function<std::string(char)> script;
  std::function<Want(int)> want;
  std::string before = kDigits;
};

// A hundred bytes hold the highest start tried on them, 97, without growing. It must stay above
// kBytePlaces, whose initializer copies it: globals of one file are set up from top to bottom.
const std::string kDots(100, '.');

// Every place a byte can take, each tried with all 256 values.
const BytePlace kBytePlaces[] = {
    {"in the preamble", [](char b) { return "x"s + b + "@st0@65@nd"; },
     [](int b) { return b == '@' ? refused(kNoStart) : ok("A123456789"); }},
    {"as a text's first byte", [](char b) { return "@st0@"s + b + "5@66@nd"; },
     [](int b) {
       // For '7' the text is "75", so byte 75 goes to position 0 and 66, 'B', to position 1. With
       // any other byte the text is no command and 'B' lands at 0.
       return isDigit(b) ? ok(with(kDigits, 0, std::string{static_cast<char>((b - '0') * 10 + 5), 'B'}))
                         : ok("B123456789");
     }},
    {"as a command's second byte", [](char b) { return "@st0@s"s + b + "5@65@nd"; },
     [](int b) { return ok(b == 't' ? "01234A6789" : b == 'k' ? "0A23456789" : "A123456789"); }},
    {"after the end command's n", [](char b) { return "@st0@n"s + b + "@65@nd"; },
     [](int b) { return ok(b == 'd' || b == '@' ? kDigits : "A123456789"); }},
    {"after a text list's pa", [](char b) { return "@st0@pa"s + b + "Z]@nd"; },
     [](int b) { return ok(b == '[' ? "Z123456789" : kDigits); }},
    {"right after st", [](char b) { return "@st"s + b + "7@65@nd"; },
     [](int b) {
       // The text becomes "st-7", refused before the 65 is reached, so the dots stay untouched.
       if (b == '-') return refused(negativePosition(-7), kDots);
       // A blank or a plus sign is passed over and leaves 7; '3' gives 37; any other byte ends the
       // number before it starts, which counts as 0.
       int position = isSpace(b) || b == '+' ? 7 : isDigit(b) ? (b - '0') * 10 + 7 : 0;
       return ok(with(kDots, static_cast<std::size_t>(position), "A"));
     },
     kDots},
    {"inside a byte command's number", [](char b) { return "@st0@6"s + b + "5@nd"; },
     [](int b) {
       // The three digits can exceed a byte, and the cast keeps the low eight bits: '1' gives 615,
       // which is 615 - 512 = 103, 'g'.
       return isDigit(b) ? ok(with(kDigits, 0, std::string(1, static_cast<char>((60 + b - '0') * 10 + 5))))
                         : ok(kDigits);
     }},
    {"as a hex list's opening byte", [](char b) { return "@st0@hx"s + b + "4142]@nd"; },
     [](int b) { return b == '@' ? refused(kBadHexList) : ok("AB23456789"); }},
    {"as a hex list's first digit", [](char b) { return "@st0@hx["s + b + "1]@nd"; },
     [](int b) {
       if (b == ']') return ok(kDigits);  // an empty list, then a comment
       int high = hexValue(b);
       // The digit b is the high half and the fixed "1" the low half: 'a' gives 0xa1.
       return high < 0 ? refused(kBadHexList) : ok(with(kDigits, 0, std::string(1, static_cast<char>(high << 4 | 1))));
     }},
    {"after a hex list's last pair", [](char b) { return "@st0@hx[41"s + b + "]@nd"; },
     [](int b) { return b == ']' ? ok("A123456789") : refused(kBadHexList); }},
    {"inside a text list", [](char b) { return "@st0@pa[x"s + b + "y]@nd"; },
     [](int b) {
       // The list ends at the first ']', so the "y]" after it is not written.
       if (b == ']') return ok("x123456789");
       // The marker ends the command's text before any ']' has come, which leaves the list open.
       if (b == '@') return refused(kOpenTextList);
       return ok(with(kDigits, 0, "x"s + static_cast<char>(b) + "y"));
     }},
    {"after the end command", [](char b) { return "@st0@65@nd"s + b + "@66"; },
     [](int) { return ok("A123456789"); }},
};

// Twelve places times 256 values make 3072 runs, which is why this test uses the run inside the
// process.
TEST_F(HostileTest, EveryByteValueInEveryPlace) {
  for (const BytePlace& place : kBytePlaces) {
    SCOPED_TRACE(place.name);
    // b must be an int: a char can't reach 256, so the loop would never end.
    for (int b = 0; b < 256; ++b) {
      SCOPED_TRACE(byteName(b));
      expectQuickRun(place.before, place.script(static_cast<char>(b)), place.want(b));
    }
  }
}

// All 256 values through both lists and the byte command, with the undo file.
TEST_F(HostileTest, EveryByteValueIsWrittenAndRestored) {
  std::string all;
  std::string lower;
  std::string upper;
  std::string bytes;
  for (int b = 0; b < 256; ++b) {
    all.push_back(static_cast<char>(b));
    static constexpr char kLower[] = "0123456789abcdef";
    static constexpr char kUpper[] = "0123456789ABCDEF";
    lower += {kLower[b >> 4], kLower[b & 0xf]};
    upper += {kUpper[b >> 4], kUpper[b & 0xf]};
    // Values below 10 get a leading zero, because a single digit is no byte command.
    bytes += "@" + std::string(b < 10 ? "0" : "") + std::to_string(b) + "\n";
  }
  // '@' would start a new command and ']' would end the list, so the text list carries only the
  // other 254 values.
  std::string text = all;
  std::erase(text, '@');
  std::erase(text, ']');
  std::mt19937 rng(kRngStart);
  std::string before(1024, '\0');
  for (char& c : before) c = static_cast<char>(rng() & 0xff);

  // The script sets its start once and each command goes on where the last one stopped: hex lists
  // at 0 and 256, byte commands at 512, text at 768. The text ends at 1021, so the last two random
  // bytes must stay.
  std::string want = with(before, 0, all);
  want = with(want, 256, all);
  want = with(want, 512, all);
  want = with(want, 768, text);
  // The explicit length 4 keeps the NUL in the preamble; without it the string would end after the
  // first byte.
  expectRun(before, std::string("\xff\x00\r\n", 4) + "@st0\n@hx[" + lower + "]\n@hx[" + upper + "]\n" + bytes + "@pa[" + text + "]\n@nd\n",
            ok(want));
}

// ---- Sizes ----

TEST_F(HostileTest, MegabytesWithoutAMarker) {
  std::mt19937 rng(kRngStart);
  std::string megabyte(1 << 20, '\0');
  for (char& c : megabyte) c = static_cast<char>(rng() & 0xff);
  // Any '@' among the random bytes would be a marker and open a command.
  std::replace(megabyte.begin(), megabyte.end(), '@', '?');
  // The 'A' written before the overlong text stays in the target. The random bytes also hold ']',
  // yet nothing of the overlong list may be written: the length counts before the content.
  struct Case {
    const char* name;
    std::string script;
    Want want;
  } cases[] = {
      {"a megabyte of bytes", megabyte, refused(kNoCommand)},
      {"a megabyte of NUL bytes", std::string(1 << 20, '\0'), refused(kNoCommand)},
      {"a megabyte of preamble, then commands", megabyte + "@st0@65@nd", ok("A123456789")},
      {"a megabyte inside one command", "@st0@65@" + megabyte + "@66@nd", refused(kTooLong, "A123456789")},
      {"a megabyte inside a text list", "@st0@pa[" + megabyte + "]@nd", refused(kTooLong)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expectRun(kDigits, c.script, c.want);
  }
}

TEST_F(HostileTest, AMillionCommands) {
  constexpr int kCommands = 1'000'000;
  std::mt19937 rng(kRngStart);
  std::string before(1 << 16, '\0');
  for (char& c : before) c = static_cast<char>(rng() & 0xff);

  // Start and byte commands in turn, all over the target and past its end.
  std::string pairs = "@st0\n";
  // Follows the script write by write in the same order, since later commands overwrite earlier
  // ones at the same position.
  std::string pairs_after = before;
  for (int i = 0; i < kCommands / 2; ++i) {
    // The cast comes before the product, which reaches about 3.96 billion and would overflow a
    // 32-bit int. Positions run up to 99 bytes past the original end, and each is written about
    // seven times.
    std::size_t position = static_cast<std::size_t>(i) * 7919 % (before.size() + 100);
    int value = i % 256;
    pairs += "@st" + std::to_string(position) + "\n@" + (value < 10 ? "0" : "") + std::to_string(value) + "\n";
    put(pairs_after, position, std::string(1, static_cast<char>(value)));
  }

  std::string lists = "@st0\n";
  std::string lists_after = before;
  // Each round adds three commands, hence the division by 3.
  for (int i = 0; i < kCommands / 3; ++i) {
    std::size_t position = static_cast<std::size_t>(i) * 131 % before.size();
    lists += "@st" + std::to_string(position) + "@hx[4142]@pa[cd]";
    // The text list goes on right behind the hex list: 41 and 42 are "AB", then "cd". Near the end
    // this can grow the target by up to three bytes.
    put(lists_after, position, "ABcd");
  }

  // A million skips from 0 put the 'A' at position 1,000,000, far past the 65,536 bytes of the
  // target; the gap is filled with NULs.
  std::string skips = "@st0";
  for (int i = 0; i < kCommands; ++i) skips += "@sk";

  // Two markers in a row open a text that is no command.
  std::string markers = "@st1" + std::string(kCommands, '@') + "@65@nd";
  // In the last row every write has been made and stays, though the run ends with status 1 because
  // no end command follows.
  struct Case {
    const char* name;
    std::string script;
    Want want;
  } cases[] = {
      {"start and byte commands", pairs + "@nd\n", ok(pairs_after)},
      {"lists", lists + "@nd", ok(lists_after)},
      {"skips", skips + "@65@nd", ok(with(before, kCommands, "A"))},
      {"texts that are no command", markers, ok(with(before, 1, "A"))},
      {"without their end", pairs, {1, kPrematureEnd, pairs_after}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expectRun(before, c.script, c.want);
  }
}

// ---- Lists cut short ----
// (The short malformed lists are rows of run_test.cc; these reach the longest texts and
// the ends of files and markers.)

TEST_F(HostileTest, HexListsOfOddLength) {
  // "hx[", 4091 digits and "]" make 4095 bytes, the longest text allowed, so the odd count is what
  // gets refused. A bad list writes none of its whole pairs: "41424" leaves the target as it was.
  // The 4090 digits of the last row give 2045 bytes and grow the ten-byte target.
  struct Case {
    const char* name;
    std::string script;
    Want want;
  } cases[] = {
      {"4091 digits, the longest text", "@st0@hx[" + std::string(4091, 'a') + "]@nd", refused(kBadHexList)},
      {"odd digits at the end of the file", "@st0@hx[41424", refused(kBadHexList)},
      {"odd digits before a marker", "@st0@hx[41424@nd", refused(kBadHexList)},
      {"a line end between pairs", "@st0@hx[41\r\n42]@nd", refused(kBadHexList)},
      {"after a list that was written", "@st0@hx[4142]@hx[434]@nd", refused(kBadHexList, "AB23456789")},
      {"whole pairs, the longest text", "@st0@hx[" + std::string(4090, 'b') + "]@nd",
       ok(std::string(2045, '\xbb'))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expectRun(kDigits, c.script, c.want);
  }
}

// "pa[" and 4092 bytes just fit into 4095, so the open list is reported; one byte more and the
// length is reported instead. A list completed earlier, such as "ok", stays written.
TEST_F(HostileTest, TextListsWithoutTheirEnd) {
  struct Case {
    const char* name;
    std::string script;
    Want want;
  } cases[] = {
      {"before a marker", "@st0@pa[abc@]@nd", refused(kOpenTextList)},
      {"the longest text", "@st0@pa[" + std::string(4092, 'x') + "@nd", refused(kOpenTextList)},
      {"one byte too long", "@st0@pa[" + std::string(4093, 'x') + "@nd", refused(kTooLong)},
      {"after a list that was written", "@st0@pa[ok]@pa[no", refused(kOpenTextList, "ok23456789")},
      {"empty, at the end of the file", "@st0@pa[", refused(kOpenTextList)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expectRun(kDigits, c.script, c.want);
  }
}

}  // namespace
}  // namespace zuta::testing
