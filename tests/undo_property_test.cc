// Generated patch scripts, applied and then undone: the target's bytes come back.
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "script/script_format.h"
#include "test_util.h"

namespace zuta::testing {
namespace {

constexpr uint32_t kRngStart = 20240617;
constexpr int kCases = 300;

// A generated patch script and what it must do to the target.
struct Generated {
  std::string script;
  std::string patched;  // the target after the run
  int status = 0;
  bool undo_complete = true;  // the undo file gets its end entry
};

// Builds scripts and keeps a model of the target, its write position and start position
// as the commands would leave them.
class ScriptGenerator {
 public:
  ScriptGenerator(std::mt19937& rng, const std::string& target) : rng_(rng) {
    out_.patched = target;
  }

  Generated generate() {
    if (chance(30)) out_.script += "Patch notes, no commands here.\r\n";
    int commands = 1 + pick(40);
    for (int i = 0; i < commands; ++i) command();
    unsigned ending = pick(100);
    if (ending < 80) {
      out_.script += "@nd\n";
      if (chance(50)) out_.script += "trailer @65 never read\n";
    } else if (ending < 92) {
      out_.status = 1;  // ends before its end command
      // With no command at all there is no end entry either.
      out_.undo_complete = out_.script.find(kCommandMarker) != std::string::npos;
    } else {
      out_.status = 1;  // a write without a start position is refused
      out_.undo_complete = false;
      out_.script += "@st-1\n@65\n@nd\n";
    }
    return out_;
  }

 private:
  unsigned pick(unsigned n) { return static_cast<unsigned>(rng_() % n); }
  bool chance(unsigned percent) { return pick(100) < percent; }

  // Ends a command whose text so far is used bytes long, keeping the text within bounds.
  void lineEnd(std::size_t used = 0) {
    static const std::string kEnds[] = {"", "\n", "\r\n", " comment\r\n"};
    std::size_t choice = pick(4);
    while (used + kEnds[choice].size() > kMaxCommandText) --choice;
    out_.script += kEnds[choice];
  }

  void start(int32_t value) {
    static const char* const kForms[] = {"st", "st ", "st\t", "st00"};
    out_.script += "@";
    out_.script += value < 0 ? "st" : kForms[pick(4)];
    out_.script += std::to_string(value);
    lineEnd();
    start_ = value;
    position_ = value;
    if (value >= 0) starts_.push_back(value);
  }

  void write(uint8_t byte) {
    auto at = static_cast<std::size_t>(position_++);
    if (out_.patched.size() <= at) out_.patched.resize(at + 1, '\0');
    out_.patched[at] = static_cast<char>(byte);
  }

  std::size_t listLength(std::size_t longest) {
    return chance(12) ? longest - pick(60) : pick(41);
  }

  void command() {
    unsigned kind = pick(100);
    const auto size = static_cast<int32_t>(out_.patched.size());
    if (kind < 22) {
      if (!starts_.empty() && chance(30)) {
        start(starts_[pick(static_cast<unsigned>(starts_.size()))]);  // back onto written ground
      } else if (chance(10)) {
        start(-1);
      } else if (chance(10)) {
        // A negative start, then skips up to a position that can be written.
        int32_t value = -1 - static_cast<int32_t>(pick(4));
        start(value);
        for (int32_t p = value; p < 0; ++p) {
          out_.script += "@sk\n";
          ++position_;
        }
      } else {
        start(static_cast<int32_t>(pick(static_cast<unsigned>(size) + 40)));
      }
      return;
    }
    if (kind < 30) {
      out_.script += "@sk";
      lineEnd();
      ++position_;
      return;
    }
    if (start_ == -1 || position_ < 0) return;  // would be refused
    if (kind < 52) {
      unsigned value = pick(300);
      out_.script += "@" + std::string(value < 10 ? "0" : "") + std::to_string(value);
      lineEnd();
      write(static_cast<uint8_t>(value));
    } else if (kind < 74) {
      static constexpr char kDigits[] = "0123456789abcdef0123456789ABCDEF";
      std::size_t n = listLength(kMaxUndoListBytes);
      out_.script += "@hx[";
      for (std::size_t i = 0; i < n; ++i) {
        unsigned byte = pick(256);
        out_.script += kDigits[(byte >> 4) + 16 * pick(2)];
        out_.script += kDigits[(byte & 0xf) + 16 * pick(2)];
        write(static_cast<uint8_t>(byte));
      }
      out_.script += "]";
      lineEnd(4 + 2 * n);
    } else {
      // "pa[" and "]" leave room for 4091 bytes in a command text.
      std::size_t n = listLength(kMaxCommandText - 4);
      out_.script += "@pa[";
      for (std::size_t i = 0; i < n; ++i) {
        char c;
        do c = static_cast<char>(pick(256));
        while (c == kListEnd || c == kCommandMarker);
        out_.script += c;
        write(static_cast<uint8_t>(c));
      }
      out_.script += "]";
      lineEnd(4 + n);
    }
  }

  std::mt19937& rng_;
  Generated out_;
  int64_t position_ = 0;
  int32_t start_ = -1;
  std::vector<int32_t> starts_;
};

// Mostly small targets, some empty, some spanning a few read blocks.
std::size_t targetSize(std::mt19937& rng) {
  unsigned kind = rng() % 100;
  if (kind < 15) return 0;
  if (kind < 30) return 1 + rng() % 16;
  if (kind < 90) return rng() % 3000;
  return rng() % 10000;
}

class UndoPropertyTest : public TempDirTest {};

TEST_F(UndoPropertyTest, ApplyingTheUndoFileRestoresTheOriginalBytes) {
  std::mt19937 rng(kRngStart);
  for (int i = 0; i < kCases; ++i) {
    SCOPED_TRACE("case " + std::to_string(i) + " of generator rng start value " +
                 std::to_string(kRngStart));
    std::size_t size = targetSize(rng);
    std::string original(size, '\0');
    for (char& c : original) c = static_cast<char>(rng() & 0xff);
    Generated patch = ScriptGenerator(rng, original).generate();

    if (original.empty() && rng() % 2 == 0) {
      std::filesystem::remove(path("T"));  // created empty by the run
    } else {
      write("T", original);
    }
    write("FIX.PAT", patch.script);
    RunResult run = zuta({"T", "FIX.PAT"});
    ASSERT_EQ(run.status, patch.status) << run.out;
    ASSERT_TRUE(read("T") == patch.patched) << "patched target differs from the model";

    std::string undo = read("FIX.old");
    std::size_t at = undo.find(kCommandMarker);
    while (at != std::string::npos) {
      std::size_t next = undo.find(kCommandMarker, at + 1);
      ASSERT_LE((next == std::string::npos ? undo.size() : next) - at - 1, kMaxCommandText)
          << "undo entry at " << at << " too long to read back";
      at = next;
    }

    RunResult undone = zuta({"T", "FIX.old"});
    EXPECT_EQ(undo.ends_with(platformText("@nd\n")), patch.undo_complete);
    EXPECT_EQ(undone.status, patch.undo_complete ? 0 : 1) << undone.out;
    std::string restored = read("T");
    ASSERT_GE(restored.size(), patch.patched.size()) << "undo shortened the target";
    ASSERT_TRUE(restored.substr(0, size) == original) << "original bytes not restored";
  }
}

}  // namespace
}  // namespace zuta::testing
