/*
 * Checks the interpreter by feeding it command texts and looking at what reaches a recording sink.
 * open() builds a fresh sink and an interpreter that borrows it; handle() then turns texts into
 * events, which LogSink writes to its log and applies to its own copy of the content. The sink
 * follows the write position by itself, so an event that arrives with the wrong position fails at
 * once, even if the final bytes would match. The tests then compare the log, the content and the
 * interpreter's position with what they expect.
 */
#include "script/command_interpreter.h"

#include <climits>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "test_util.h"

namespace zuta {
namespace {

using namespace std::string_literals;

// Each byte is the digit of its own position, so an expected content shows at a glance which
// positions were overwritten.
constexpr char kDigits[] = "0123456789";

// Logs every event as its name and the write position after it, as the events tell it,
// and applies the bytes to a copy of the file held in memory; an event's own position
// must be the one the events before it left.
class LogSink : public PatchSink {
 public:
  explicit LogSink(std::string content) : content_(std::move(content)) {}

  // The one event that may jump: the new value is taken without comparing it to the old position.
  void startSet(int32_t value) override {
    position_ = value;
    add("st" + std::to_string(value));
  }
  void skipped(int64_t position) override {
    // The argument is the position after the skip, so it must be one more than the position
    // tracked so far.
    EXPECT_EQ(position, position_ + 1) << "skip";
    position_ = position;
    add("sk");
  }
  // The value is logged in decimal and the position is the one written at: 65 at position 3
  // becomes "byte65@3".
  void beforeByte(int64_t position, uint8_t byte) override {
    put(position, std::string(1, static_cast<char>(byte)), "byte" + std::to_string(byte));
  }
  void listBegun(int64_t position) override {
    EXPECT_EQ(position, position_) << "list";
    add("[");
  }
  // The bytes are copied into a string at once, since the pointer need not stay valid after the
  // call. They are logged as hex, which keeps line ends and other unprintable bytes readable in a
  // failure.
  void beforeListBytes(int64_t position, const uint8_t* bytes, std::size_t count) override {
    std::string written(reinterpret_cast<const char*>(bytes), count);
    put(position, written, "lb" + testing::hex(written));
  }
  void listEnded() override { add("]"); }
  void ended() override { add("nd"); }

  std::string log;
  const std::string& content() const { return content_; }

 private:
  void put(int64_t position, const std::string& bytes, const std::string& event) {
    EXPECT_EQ(position, position_) << event;
    // The cast relies on the interpreter refusing negative positions before it calls the sink.
    auto at = static_cast<std::size_t>(position);
    // Bytes past the end grow the content, with zeros filling whatever lies between.
    if (content_.size() < at + bytes.size()) content_.resize(at + bytes.size(), '\0');
    content_.replace(at, bytes.size(), bytes);
    // position_ moves on before the event is logged, which is why add() is given the old position
    // separately.
    position_ = position + static_cast<int64_t>(bytes.size());
    add(event, /*moved_from=*/position);
  }
  // Events that write show the position they wrote at.
  void add(const std::string& event, int64_t moved_from = INT64_MIN) {
    if (!log.empty()) log += ' ';
    log += event + "@" + std::to_string(moved_from == INT64_MIN ? position_ : moved_from);
  }

  std::string content_;
  int64_t position_ = 0;
};

// An interpreter over a sink that logs what it hears.
class CommandInterpreterTest : public ::testing::Test {
 protected:
  void open(const std::string& content) {
    // The interpreter holds a reference to the sink, so it goes first, before emplace() destroys
    // the old sink.
    interpreter_.reset();
    sink_.emplace(content);
    interpreter_.emplace(*sink_);
  }

  // Declared before interpreter_ so that it is destroyed after it.
  std::optional<LogSink> sink_;
  std::optional<CommandInterpreter> interpreter_;
};

// Each row is a run of command texts: every text but the last must answer continue, the
// last the given result; then the events recorded, the position and the file's bytes.
TEST_F(CommandInterpreterTest, CommandsMoveWriteAndRecord) {
  const std::string no_start(CommandInterpreter::kNoStartMessage);
  const std::string bad_hex(CommandInterpreter::kBadHexListMessage);
  const std::string open_text(CommandInterpreter::kOpenTextListMessage);
  struct Case {
    const char* name;
    std::vector<std::string> texts;
    HandleResult::Kind kind;
    std::string message;
    std::string log;
    int64_t position;
    std::string content;
  };
  // In the row "byte", "st3" logs "st3@3", then "65" writes 'A' at 3 and logs "byte65@3"; the
  // position ends at 4 and the content is "012A456789". Rows that fail list only the events of the
  // texts before the refused one. The literal "0\xeb\x3c" "3456789" is split because a hex escape
  // would otherwise take in the digits that follow it.
  const Case cases[] = {
      {"start", {"st3"}, HandleResult::kContinue, "", "st3@3", 3, kDigits},
      {"skip before any start moves 0 to 1", {"sk"}, HandleResult::kContinue, "", "sk@1", 1, kDigits},
      {"byte", {"st3", "65"}, HandleResult::kContinue, "", "st3@3 byte65@3", 4, "012A456789"},
      {"hex list", {"st1", "hx[eb3C]"}, HandleResult::kContinue, "", "st1@1 [@1 lbeb3c@1 ]@3", 3,
       "0\xeb\x3c" "3456789"},
      {"text list", {"st1", "pa[a\r\n]"}, HandleResult::kContinue, "", "st1@1 [@1 lb610d0a@1 ]@4",
       4, "0a\r\n456789"},
      {"empty lists still begin and end", {"st1", "hx[]", "pa[]"}, HandleResult::kContinue, "",
       "st1@1 [@1 ]@1 [@1 ]@1", 1, kDigits},
      {"end", {"st0", "65", "ndjunk"}, HandleResult::kEnd, "", "st0@0 byte65@0 nd@1", 1, "A123456789"},
      {"texts that are no command", {"ST1", "SK", " st1", "@st1", "7", "7x", "pa(x]", "ND", "x"},
       HandleResult::kContinue, "", "", 0, kDigits},
      {"byte before any start", {"65"}, HandleResult::kFail, no_start, "", 0, kDigits},
      {"byte after a skip before any start", {"sk", "65"}, HandleResult::kFail, no_start, "sk@1", 1,
       kDigits},
      {"list before any start", {"hx[41]"}, HandleResult::kFail, no_start, "", 0, kDigits},
      {"st-1 unsets the start", {"st2", "65", "st-1", "66"}, HandleResult::kFail, no_start,
       "st2@2 byte65@2 st-1@-1", -1, "01A3456789"},
      {"no start beats a bad list", {"pa[x"}, HandleResult::kFail, no_start, "", 0, kDigits},
      {"bad hex list records and writes nothing", {"st1", "65", "hx[4142x]"}, HandleResult::kFail,
       bad_hex, "st1@1 byte65@1", 2, "0A23456789"},
      {"open text list records and writes nothing", {"st1", "65", "pa[BC"}, HandleResult::kFail,
       open_text, "st1@1 byte65@1", 2, "0A23456789"},
      {"bad list beats a negative position", {"st-5", "hx[4]"}, HandleResult::kFail, bad_hex, "st-5@-5",
       -5, kDigits},
      {"byte at a negative position", {"st-2", "sk", "65"}, HandleResult::kFail,
       "KEB file error: position -1 is before the start of the file.\n", "st-2@-2 sk@-1", -1, kDigits},
      {"list at a negative position", {"st-5", "pa[AB]"}, HandleResult::kFail,
       "KEB file error: position -5 is before the start of the file.\n", "st-5@-5", -5, kDigits},
      {"skips from a negative start reach 0", {"st-2", "sk", "sk", "hx[41]"}, HandleResult::kContinue,
       "", "st-2@-2 sk@-1 sk@0 [@0 lb41@0 ]@1", 1, "A123456789"},
  };
  for (const Case& c : cases) {
    // Names the row in a failure message, as all rows share the checks below.
    SCOPED_TRACE(c.name);
    // Each row starts from a fresh sink and interpreter, so no start, position or log carries
    // over.
    open(kDigits);
    HandleResult result;
    for (std::size_t i = 0; i < c.texts.size(); ++i) {
      result = interpreter_->handle(c.texts[i]);
      if (i + 1 < c.texts.size()) {
        // Stops the test here, since after an unexpected refusal the remaining texts would run
        // from a state the row does not describe.
        ASSERT_EQ(result.kind, HandleResult::kContinue) << c.texts[i];
      }
    }
    EXPECT_EQ(result.kind, c.kind);
    EXPECT_EQ(result.message, c.message);
    EXPECT_EQ(sink_->log, c.log);
    EXPECT_EQ(interpreter_->position(), c.position);
    EXPECT_EQ(sink_->content(), c.content);
  }
}

TEST_F(CommandInterpreterTest, EndOfInputEndsTheRecord) {
  open(kDigits);
  ASSERT_EQ(interpreter_->handle("st4").kind, HandleResult::kContinue);
  // No end command was given, yet the log closes with "nd" and the position stays at 4.
  interpreter_->endOfInput();
  EXPECT_EQ(sink_->log, "st4@4 nd@4");
}

// Texts cut out of a longer buffer: the bytes just past a text's end must never count,
// so a "]" or a digit sitting there changes nothing.
TEST_F(CommandInterpreterTest, NeverReadsPastTheText) {
  const std::string buffer = "st12 hx[41] pa[AB] 65";
  // The view is made before substr(), so the result still points into buffer with the next
  // characters right behind it. A std::string's substr() would copy them away and the test would
  // prove nothing.
  auto cut = [&](std::size_t from, std::size_t length) { return std::string_view(buffer).substr(from, length); };
  open(kDigits);
  // This also sets the start that the lists below need; without it they would be refused for the
  // missing start instead of for their form.
  EXPECT_EQ(interpreter_->handle(cut(0, 3)).kind, HandleResult::kContinue);  // "st1", not st12
  EXPECT_EQ(interpreter_->position(), 1);
  // The "]" that would close this list is the very next character in buffer.
  EXPECT_EQ(interpreter_->handle(cut(5, 5)).message, CommandInterpreter::kBadHexListMessage);  // "hx[41"
  // Two characters are enough to be taken as a hex list, but they leave an empty body and so no
  // terminator.
  EXPECT_EQ(interpreter_->handle(cut(5, 2)).message, CommandInterpreter::kBadHexListMessage);  // "hx"
  EXPECT_EQ(interpreter_->handle(cut(12, 5)).message, CommandInterpreter::kOpenTextListMessage);  // "pa[AB"
  // The 5 that would make this a byte command lies just past the cut.
  EXPECT_EQ(interpreter_->handle(cut(19, 1)).kind, HandleResult::kContinue);  // "6": no command
  // The refused lists and the ignored digit left no event behind, not even a list's begin.
  EXPECT_EQ(sink_->log, "st1@1");
  EXPECT_EQ(sink_->content(), kDigits);
}

}  // namespace
}  // namespace zuta
