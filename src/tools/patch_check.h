// zuta-check: a dry run of a patch that lists what it would change.
#ifndef ZUTA_TOOLS_PATCH_CHECK_H_
#define ZUTA_TOOLS_PATCH_CHECK_H_

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>

#include "io/file_system.h"
#include "script/patch_recorder.h"
#include "tools/check_store.h"

namespace zuta {

// Hands every byte a script writes to the written bytes and every writing command to the
// command log.
class CheckRecorder final : public PatchRecorder {
 public:
  // Borrows both.
  CheckRecorder(WrittenBytes& written, CommandLog& commands) : written_(written), commands_(commands) {}

  void startSet(int32_t) override {}
  void skipped(int64_t) override {}
  void beforeByte(int64_t position, uint8_t byte) override {
    written_.write(position, &byte, 1);
    commands_.append(position, 1);
  }
  void listBegun(int64_t) override {}
  // Lists that write nothing are no writing command.
  void beforeListBytes(int64_t position, const uint8_t* bytes, std::size_t count) override {
    written_.write(position, bytes, count);
    commands_.append(position, static_cast<int64_t>(count));
  }
  void listEnded() override {}
  void ended() override {}

 private:
  WrittenBytes& written_;
  CommandLog& commands_;
};

// One run of zuta-check: runs the patch as zuta does over a target opened read-only, with
// nothing written to it, then prints one line per written position, a summary and a
// verdict. The only part of zuta-check that prints and decides the exit status.
class PatchCheck {
 public:
  static constexpr int kWouldChange = 0;     // not applied, partly applied
  static constexpr int kScriptError = 1;     // stops at a script error
  static constexpr int kCannotRead = 2;      // a file cannot be read
  static constexpr int kChangesNothing = 3;  // already applied, writes nothing
  static constexpr int kWrongFile = 4;       // the target is neither the patch's original nor its result

  // summary: the per-byte lines are left out; progress: a long run keeps a progress line
  // on err (a terminal).
  PatchCheck(std::ostream& out, std::ostream& err, FileSystem& fs, bool summary = false, bool progress = false)
      : out_(out), err_(err), fs_(fs), summary_(summary), progress_(progress) {}

  int run(const std::string& target_name, const std::string& patch_name);

 private:
  // What the listing found.
  struct Counts {
    std::size_t positions = 0;  // written
    std::size_t same = 0;       // already holding their new value
    std::size_t commands = 0;   // writing
    std::size_t applied = 0;    // writing, every byte already holding its new value
  };

  // Prints the listing (unless summary_) and the summary into counts; false after
  // printing why a file could not be read or written.
  bool report(int target_fd, WrittenBytes& written, CommandLog& commands, const std::string& target_name,
              Counts* counts);

  std::ostream& out_;
  std::ostream& err_;
  FileSystem& fs_;
  bool summary_;
  bool progress_;
};

}  // namespace zuta

#endif  // ZUTA_TOOLS_PATCH_CHECK_H_
