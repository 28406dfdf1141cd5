// zuta-check: a dry run of a patch that lists what it would change.
#ifndef ZUTA_TOOLS_PATCH_CHECK_H_
#define ZUTA_TOOLS_PATCH_CHECK_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <memory>

#include "io/file.h"
#include "io/file_system.h"
#include "run/patch_input.h"
#include "run/run_sink.h"
#include "run/script_runner.h"
#include "tools/check_store.h"
#include "tools/patch_identity.h"

namespace zuta {

// The sink of a dry run: hands every writing command, its offset and bytes, to the store,
// and writes nothing to the target. The store writes out what it holds in memory on its
// own, so no commit is ever due.
class ListingSink final : public RunSink {
 public:
  // Borrows store.
  explicit ListingSink(WriteStore& store) : store_(store) {}

  void startSet(int32_t) override {}
  void skipped(int64_t) override {}
  void beforeByte(int64_t position, uint8_t byte) override { store_.write(position, &byte, 1); }
  void listBegun(int64_t position) override {
    list_start_ = position;
    list_.clear();
  }
  // Each piece goes on where the one before ended.
  void beforeListBytes(int64_t, const uint8_t* bytes, std::size_t count) override {
    list_.insert(list_.end(), bytes, bytes + count);
  }
  // A list is one writing command, whatever pieces its bytes came in (an IPS record comes
  // in several); lists that write nothing are none.
  void listEnded() override {
    if (!list_.empty()) store_.write(list_start_, list_.data(), list_.size());
    list_.clear();
  }
  void ended() override {}

  bool due() const override { return false; }
  Status commit() override { return {}; }
  Status settle() override { return {}; }
  Status finish() override { return {}; }
  bool touched() const override { return false; }

 private:
  WriteStore& store_;
  int64_t list_start_ = 0;     // of the list being written
  std::vector<uint8_t> list_;  // its bytes so far: a script command's, or an IPS record's
};

// One run of zuta-check: runs the patch as zuta does over a target opened read-only, with
// nothing written to it, then prints one line per written position, a summary and a
// verdict. The only part of zuta-check that prints and decides the exit status.
//
// run() takes four steps, each handing its result to the next as a value: open (the
// target, what state it is in, the patch), run the script (its outcome and end command),
// list (the per-byte lines, the summary and their counts), verdict (its line and the exit
// status). A step that fails has printed why; the check then exits with kCannotRead.
class PatchCheck {
 public:
  static constexpr int kWouldChange = 0;     // not applied, partly applied
  static constexpr int kScriptError = 1;     // stops at a script error
  static constexpr int kCannotRead = 2;      // a file cannot be read or written
  static constexpr int kChangesNothing = 3;  // already applied, writes nothing
  static constexpr int kWrongFile = 4;       // the target is neither the patch's original nor its result

  // summary: the per-byte lines are left out; progress: a long run keeps a progress line
  // on err (a terminal).
  PatchCheck(std::ostream& out, std::ostream& err, FileSystem& fs, bool summary = false, bool progress = false)
      : out_(out), err_(err), fs_(fs), summary_(summary), progress_(progress) {}

  int run(const std::string& target_name, const std::string& patch_name);

 private:
  // The open step's result.
  struct Opened {
    std::unique_ptr<File> target;  // read-only and share-locked; none when the target is missing
    int64_t target_size = 0;       // 0 for a missing target
    std::string target_state;      // "does not exist", "is empty" or empty, as the warnings take it
    std::unique_ptr<PatchInput> patch;
    // An undo file's bytes past the target's end are those of positions the patch had
    // appended: they do not count against its being applied. No IPS patch is one.
    bool undo_file = false;
  };

  // The run step's result.
  struct Ran {
    ScriptOutcome outcome;  // kEnded or a script error (kScriptError, kPrematureEnd)
    // The files a patch from zuta-diff names, when its lines are whole, and the line of
    // the first.
    std::optional<PatchIdentity> identity;
    int64_t identity_line = 0;
  };

  // What the listing found.
  struct Counts {
    std::size_t positions = 0;  // written
    std::size_t same = 0;       // already holding their new value
    std::size_t commands = 0;   // writing
    std::size_t applied = 0;    // writing, every byte already holding its new value
    std::size_t past_end = 0;   // written at or past the target's end
  };

  // Which of the two files a patch names the target is.
  enum class Match { kOriginal, kChanged, kNeither, kUnreadable };

  // Prints the per-byte lines and the summary; defined in patch_check.cc.
  class Listing;

  // Opens the target read-only (a missing one is checked as empty) and waits for its
  // shared lock, then opens the patch; nullopt after printing why one cannot be opened
  // or read.
  std::optional<Opened> open(const std::string& target_name, const std::string& patch_name);
  // Runs the patch as zuta would, keeping every byte and writing command in written and
  // commands and telling the warnings on err_; nullopt after printing why a temporary
  // file cannot be made or the patch cannot be read to its end.
  std::optional<Ran> runPatch(const Opened& opened, const std::string& target_name, const std::string& patch_name,
                              WriteStore& store);
  // Prints the listing (unless summary_) and the summary, and returns their counts;
  // nullopt after printing why a file could not be read or written.
  std::optional<Counts> list(const Opened& opened, WriteStore& store, const std::string& target_name);
  // Prints the verdict (a script error's message on err_; where the target's identity
  // and the listing disagree, a warning) and returns the exit status.
  int verdict(const Opened& opened, const Ran& ran, const Counts& counts, const std::string& target_name,
              const std::string& patch_name);
  // Tells by size and SHA-256 which of identity's files the target is; kUnreadable after
  // printing why the target could not be read.
  Match match(const PatchIdentity& identity, const Opened& opened, const std::string& target_name);

  // Flushes out_; false when out_ could not be written, now or before (out_error_ then
  // holds why).
  bool written();

  std::ostream& out_;
  std::ostream& err_;
  FileSystem& fs_;
  bool summary_;
  bool progress_;
  int out_error_ = 0;  // why out_ could not be written, or 0
};

}  // namespace zuta

#endif  // ZUTA_TOOLS_PATCH_CHECK_H_
