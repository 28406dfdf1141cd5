#include "run/script_runner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "fault_file_system.h"
#include "io/memory_file_system.h"
#include "script/ips_patch.h"
#include "script/ips_test_util.h"
#include "test_util.h"

namespace zuta {
namespace {

using testing::bigEndian;
using testing::ipsPatch;
using testing::literalRecord;
using testing::runRecord;

// A sink that writes each event down as a line. A commit falls due once due_bytes have
// come since the last one, and the commits from fail_from on fail.
class RecordingSink final : public RunSink {
 public:
  explicit RecordingSink(std::size_t due_bytes = SIZE_MAX, int fail_from = INT32_MAX)
      : due_bytes_(due_bytes), fail_from_(fail_from) {}

  void startSet(int32_t value) override { events.push_back("start " + std::to_string(value)); }
  void skipped(int64_t position) override { events.push_back("skip " + std::to_string(position)); }
  void beforeByte(int64_t position, uint8_t) override { events.push_back("byte " + std::to_string(position)); }
  void listBegun(int64_t position) override { events.push_back("list " + std::to_string(position)); }
  void beforeListBytes(int64_t position, const uint8_t* bytes, std::size_t count) override {
    events.push_back(std::to_string(count) + " bytes at " + std::to_string(position));
    written.resize(std::max(written.size(), static_cast<std::size_t>(position) + count), '\0');
    std::copy(bytes, bytes + count, written.begin() + position);
    pending_ += count;
    most_pending = std::max(most_pending, pending_);
  }
  void listEnded() override { events.push_back("list end"); }
  void ended() override { events.push_back("end"); }

  bool due() const override { return pending_ >= due_bytes_; }
  Status commit() override {
    events.push_back("commit");
    pending_ = 0;
    if (++commits_ < fail_from_) return {};
    return Status::failed(Status::Op::kWrite, "U", FileRole::kUndo, EIO);
  }
  Status settle() override {
    events.push_back("settle");
    return {};
  }
  Status finish() override {
    events.push_back("finish");
    return {};
  }
  bool touched() const override { return false; }

  std::vector<std::string> events;
  std::string written;           // what the list bytes wrote, zeros between
  std::size_t most_pending = 0;  // bytes handed on between two commits, at most

 private:
  std::size_t due_bytes_;
  int fail_from_;
  std::size_t pending_ = 0;
  int commits_ = 0;
};

// Each record is a start and a list, its bytes in pieces no longer than a command text
// holds; the end, then settle and finish, as for a script.
TEST(ApplyIpsTest, HandsEachRecordOnAsAStartAndAList) {
  const std::string literal = testing::pattern(5000);
  const std::string bytes = ipsPatch({literalRecord(2, "abc"), runRecord(10, 9000, 'r'), literalRecord(7, literal)});
  IpsReader reader(bytes);
  ASSERT_EQ(checkIps(reader, 0).kind, ScriptOutcome::kEnded);
  RecordingSink sink;
  std::vector<std::string> heard;
  ApplyHooks hooks;
  hooks.ended = [&](const ScriptOutcome& outcome) { heard.push_back(std::to_string(outcome.kind)); };
  Applied applied = applyIps(reader, sink, hooks);
  EXPECT_EQ(applied.outcome.kind, ScriptOutcome::kEnded);
  EXPECT_TRUE(applied.failure.ok());
  EXPECT_EQ(heard, std::vector<std::string>{std::to_string(ScriptOutcome::kEnded)});
  EXPECT_EQ(sink.events, (std::vector<std::string>{
                             "start 2", "list 2", "3 bytes at 2", "list end",
                             "start 10", "list 10", "4095 bytes at 10", "4095 bytes at 4105", "810 bytes at 8200",
                             "list end",
                             "start 7", "list 7", "4095 bytes at 7", "905 bytes at 4102", "list end",
                             "end", "settle", "finish"}));
  EXPECT_TRUE(sink.written == std::string(2, '\0') + "abc" + std::string(2, '\0') + literal + std::string(4003, 'r'));
}

// A commit falls due between two pieces of one record, not only after it, so that no
// more than a piece waits beyond what makes a commit due; a commit that fails stops the
// record there, and nothing more is handed on, settled or finished.
TEST(ApplyIpsTest, CommitsBetweenPiecesAndStopsAtAFailedCommit) {
  const std::string bytes = ipsPatch({runRecord(0, kIpsMaxRecordBytes, 'a'), literalRecord(5, std::string(20000, 'b'))});
  struct Case {
    const char* name;
    int fail_from;
    ScriptOutcome::Kind kind;
  } cases[] = {
      {"every commit succeeds", INT32_MAX, ScriptOutcome::kEnded},
      {"the second commit fails", 2, ScriptOutcome::kStopped},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IpsReader reader(bytes);
    RecordingSink sink(/*due_bytes=*/10000, c.fail_from);
    bool ended = false;
    ApplyHooks hooks;
    hooks.ended = [&](const ScriptOutcome&) { ended = true; };
    Applied applied = applyIps(reader, sink, hooks);
    EXPECT_EQ(applied.outcome.kind, c.kind);
    EXPECT_LE(sink.most_pending, 10000 + kIpsPieceBytes - 1);
    if (c.kind == ScriptOutcome::kEnded) {
      EXPECT_TRUE(applied.failure.ok());
      EXPECT_TRUE(ended);
      EXPECT_EQ(sink.events.back(), "finish");
      continue;
    }
    EXPECT_EQ(applied.failure.error(), EIO);
    EXPECT_FALSE(ended);
    // The second commit comes inside the first record.
    std::vector<std::string> commits;
    std::copy_if(sink.events.begin(), sink.events.end(), std::back_inserter(commits),
                 [](const std::string& event) { return event == "commit"; });
    EXPECT_EQ(commits.size(), 2u);
    EXPECT_EQ(sink.events.back(), "commit");
    EXPECT_EQ(std::count(sink.events.begin(), sink.events.end(), "list end"), 0);
  }
}

// The check reads the whole patch and tells malformed, too short for the target and
// unreadable apart; what it refuses reaches no sink.
TEST(ApplyIpsTest, TheCheckTellsWhyAPatchIsRefused) {
  MemoryFileSystem memory;
  testing::FaultFileSystem fs(memory);
  struct Case {
    const char* name;
    std::string patch;
    int64_t target_size;
    bool read_fails;
    ScriptOutcome::Kind kind;
    std::string message;
  } cases[] = {
      {"applies", ipsPatch({literalRecord(8, "ab")}, bigEndian(10, 3)), 10, false, ScriptOutcome::kEnded, ""},
      {"truncation size above the target", ipsPatch({}, bigEndian(11, 3)), 10, false, ScriptOutcome::kEnded, ""},
      {"cuts the target", ipsPatch({}, bigEndian(9, 3)), 10, false, ScriptOutcome::kScriptError,
       std::string(kIpsShortensMessage)},
      {"cuts what the records leave", ipsPatch({literalRecord(9, "ab")}, bigEndian(10, 3)), 10, false,
       ScriptOutcome::kScriptError, std::string(kIpsShortensMessage)},
      {"malformed", "PATCH", 10, false, ScriptOutcome::kScriptError, std::string(kIpsMalformedMessage)},
      {"unreadable", ipsPatch({}), 10, true, ScriptOutcome::kReadError, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    memory.put("P", c.patch);
    std::unique_ptr<File> file;
    ASSERT_TRUE(fs.open("P", FileRole::kPatch, OpenOptions::reading(), &file).ok());
    if (c.read_fails) fs.fail(testing::FaultFileSystem::Kind::kReadAt, 1, EIO, "P");
    IpsReader reader(*file);
    ScriptOutcome outcome = checkIps(reader, c.target_size);
    EXPECT_EQ(outcome.kind, c.kind);
    EXPECT_EQ(outcome.message, c.message);
    EXPECT_EQ(outcome.error, c.read_fails ? EIO : 0);
  }
}

}  // namespace
}  // namespace zuta
