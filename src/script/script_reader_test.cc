#include "script/script_reader.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "test_util.h"

namespace zuta {
namespace {

using namespace std::string_literals;
using ::zuta::testing::TempDirTest;
using Outcome = ScriptReader::Outcome;

// Everything a reader made of one patch file: whether a first "@" was found, every text
// delivered, and the outcome that ended the reading.
struct Split {
  bool found = false;
  std::vector<std::string> texts;
  Outcome last = Outcome::kEndOfInput;

  bool operator==(const Split&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Split& split) {
  out << (split.found ? "found, " : "none, ") << split.texts.size() << " texts, then "
      << (split.last == Outcome::kTooLong ? "tooLong" : "endOfInput");
  return out;
}

Split splitFile(File& file, ScriptReader::Ending ending = ScriptReader::Ending::kAtEndOfFile) {
  auto reader = std::make_unique<ScriptReader>(file, ending);
  Split split;
  split.found = reader->findFirstCommand();
  if (!split.found) return split;
  for (;;) {
    Outcome outcome = reader->next();
    if (outcome != Outcome::kText) {
      split.last = outcome;
      return split;
    }
    split.texts.emplace_back(reader->text());
  }
}

// The framing rules written out plainly: skip to the first "@"; a text is the byte after
// an "@" and every byte up to the next "@" or the end; 4096 bytes is too long.
Split model(const std::string& content) {
  Split split;
  std::size_t at = content.find('@');
  if (at == std::string::npos) return split;
  split.found = true;
  std::size_t i = at + 1;
  while (i < content.size()) {
    std::size_t end = content.find('@', i + 1);
    if (end == std::string::npos) end = content.size();
    if (end - i > kMaxCommandText) {
      split.last = Outcome::kTooLong;
      return split;
    }
    split.texts.push_back(content.substr(i, end - i));
    i = end + 1;
  }
  return split;
}

// Patch files held in memory.
class ScriptReaderTest : public ::testing::Test {
 protected:
  // The patch holding content, opened to read (or, with write, only to write).
  std::unique_ptr<File> patch(const std::string& content, bool write = false) {
    fs_.put("patch", content);
    OpenOptions options;
    if (write) options.access = OpenOptions::Access::kWrite;
    std::unique_ptr<File> file;
    EXPECT_TRUE(fs_.open("patch", FileRole::kPatch, options, &file).ok());
    return file;
  }
  Split split(const std::string& content, ScriptReader::Ending ending = ScriptReader::Ending::kAtEndOfFile) {
    return splitFile(*patch(content), ending);
  }

  MemoryFileSystem fs_;
};

TEST_F(ScriptReaderTest, SplitsAtEveryMarker) {
  const std::string long_text(3000, 'x');
  struct Case {
    const char* name;
    std::string content;
    Split expected;
  };
  const Case cases[] = {
      {"empty file", "", {false, {}}},
      {"preamble only", "notes\r\nmore notes\r\n", {false, {}}},
      {"0x00 and 0xFF do not end the search", "\x00\xff\x00\xff"s, {false, {}}},
      {"lone marker", "@", {true, {}}},
      {"preamble then commands", "title\r\n@st0\r\n@65@nd\r\n", {true, {"st0\r\n", "65", "nd\r\n"}}},
      {"empty preamble", "@nd", {true, {"nd"}}},
      {"file ends with a marker", "@st0@65@", {true, {"st0", "65"}}},
      {"two markers in a row", "@a@@b@c", {true, {"a", "@b", "c"}}},
      {"only markers", "@@@@@", {true, {"@", "@"}}},
      {"0x00 and 0xFF inside texts", "\xff\x00@\x00\xff\r\n@\xff"s, {true, {"\x00\xff\r\n"s, "\xff"}}},
      {"short text after a long one", "@" + long_text + "@st12@", {true, {long_text, "st12"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(split(c.content), c.expected);
    EXPECT_EQ(model(c.content), c.expected);  // the model agrees with the plain cases
  }
}

TEST_F(ScriptReaderTest, TextsUpTo4095Bytes) {
  const std::string t4095(4095, 'x');
  const std::string t4096(4096, 'x');
  struct Case {
    const char* name;
    std::string content;
    Split expected;
  };
  const Case cases[] = {
      {"4095 bytes then a marker", "@" + t4095 + "@nd", {true, {t4095, "nd"}}},
      {"4095 bytes then the end", "@" + t4095, {true, {t4095}}},
      {"4096 bytes then a marker", "@a@" + t4096 + "@nd", {true, {"a"}, Outcome::kTooLong}},
      {"4096 bytes then the end", "@" + t4096, {true, {}, Outcome::kTooLong}},
      {"4096 bytes starting with a marker", "@@" + t4095 + "@nd", {true, {}, Outcome::kTooLong}},
      {"far too long", "@" + std::string(200000, 'x'), {true, {}, Outcome::kTooLong}},
      {"a long preamble is no text", std::string(200000, 'x') + "@nd", {true, {"nd"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(split(c.content), c.expected);
  }
}

// Short and longest texts placed across 64 KiB multiples, where the reader's buffer runs
// out and it has to read on, starting before, at and after that point.
TEST_F(ScriptReaderTest, LongTextsAcrossReadBoundaries) {
  constexpr std::size_t kBoundaries[] = {64 * 1024, 128 * 1024};
  for (std::size_t boundary : kBoundaries) {
    for (std::size_t length : {std::size_t{1}, std::size_t{4095}, std::size_t{4096}}) {
      for (std::size_t before : {std::size_t{0}, std::size_t{1}, length / 2, length - 1, length, length + 1}) {
        std::string content(boundary - before - 1, 'p');
        content += "@" + std::string(length, static_cast<char>('a' + before % 26)) + "@nd";
        SCOPED_TRACE("boundary " + std::to_string(boundary) + ", length " + std::to_string(length) +
                     ", " + std::to_string(before) + " bytes before it");
        ASSERT_EQ(split(content), model(content));
      }
    }
  }
}

// Random files with markers at every density, compared against the plain framing rules.
TEST_F(ScriptReaderTest, RandomFilesSplitAsTheRulesSay) {
  constexpr uint32_t kRngStart = 4242;
  std::mt19937 rng(kRngStart);
  const uint32_t marker_odds[] = {2, 10, 100, 1000, 3000, 5000};
  for (int round = 0; round < 24; ++round) {
    uint32_t odds = marker_odds[round % std::size(marker_odds)];
    std::string content(100000 + rng() % 150000, '\0');
    for (char& c : content) {
      c = rng() % odds == 0 ? '@' : static_cast<char>(rng() & 0xff);
    }
    SCOPED_TRACE("round " + std::to_string(round) + ", rng start value " + std::to_string(kRngStart));
    ASSERT_EQ(split(content), model(content));
  }
}

// A pipe hands the bytes over in small pieces; the texts must come out the same.
TEST_F(ScriptReaderTest, PartialReadsGiveTheSameTexts) {
  std::string content = "title\r\n";
  for (int i = 0; i < 2000; ++i) content += "@st" + std::to_string(i) + "\r\n@pa[" + std::string(i % 97, 'y') + "]";
  content += "@" + std::string(4095, 'z') + "@nd\r\n";
  testing::TestPipe pipe(/*file_writes=*/false);
  ASSERT_TRUE(pipe.ok());
  std::thread writer([&] {
    for (std::size_t at = 0; at < content.size();) {
      std::size_t piece = std::min<std::size_t>(1 + at % 13, content.size() - at);
      if (!pipe.write(std::string_view(content).substr(at, piece))) break;
      at += piece;
    }
    pipe.closeOther();
  });
  Split piped = splitFile(pipe.file());
  writer.join();
  EXPECT_EQ(piped, model(content));
}

// Which texts the end of the file ended rather than an "@", also where a text or its "@"
// meets the end of the reader's 64 KiB buffer.
TEST_F(ScriptReaderTest, TellsWhetherTheEndOfTheFileEndedTheText) {
  const std::string preamble(64 * 1024 - 3, 'p');
  struct Case {
    const char* name;
    std::string content;
    std::vector<bool> ends_file;  // for each text in order
  };
  const Case cases[] = {
      {"last text without a marker", "@a@b", {false, true}},
      {"last text with a line end", "@a@b\r\n", {false, true}},
      {"file ends with a marker", "@a@b@", {false, false}},
      {"text ends the file at the buffer's end", preamble + "@ab", {true}},
      {"marker is the buffer's last byte, more follows", preamble + "@a@b", {false, true}},
      {"marker is the file's last byte at the buffer's end", preamble + "@a@", {false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<File> file = patch(c.content);
    auto reader = std::make_unique<ScriptReader>(*file);
    ASSERT_TRUE(reader->findFirstCommand());
    std::vector<bool> ends_file;
    while (reader->next() == Outcome::kText) ends_file.push_back(reader->textEndsFile());
    EXPECT_EQ(ends_file, c.ends_file);
  }
}

TEST_F(ScriptReaderTest, ReadErrorCountsAsTheEnd) {
  std::unique_ptr<File> unreadable = patch("@st0@nd", /*write=*/true);  // reading it fails
  EXPECT_EQ(splitFile(*unreadable), (Split{false, {}}));
}

}  // namespace
}  // namespace zuta
