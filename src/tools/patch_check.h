// zuta-check: a dry run of a patch that lists what it would change.
#ifndef ZUTA_TOOLS_PATCH_CHECK_H_
#define ZUTA_TOOLS_PATCH_CHECK_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "run/io/file_system.h"
#include "run/target_file.h"
#include "script/command_interpreter.h"
#include "script/patch_recorder.h"

namespace zuta {

// Collects the value every written position ends up with, one entry per position however
// often it is written, and the positions each writing command covers. Memory grows with
// the bytes the patch writes, not with the target.
class CheckRecorder : public PatchRecorder {
 public:
  // Extents of written positions and their final values, keyed by first offset; disjoint.
  using Extents = std::map<int64_t, std::string>;
  // The positions one byte command or one list writes, which follow each other.
  struct Command {
    int64_t start;
    std::size_t length;
  };

  // Borrows target, whose writes are never flushed: the byte each write put down is
  // read back from it once the write is done.
  explicit CheckRecorder(const TargetFile* target) : target_(target) {}

  void startSet(int32_t) override { take(); }
  void skipped() override { take(); }
  void beforeByte() override;
  void listBegun() override;
  void beforeListBytes(std::size_t count) override;
  void listEnded() override;
  void ended() override { take(); }

  // Takes the last write; call once the script has run.
  void finish() { take(); }

  const Extents& extents() const { return extents_; }
  std::size_t positions() const { return positions_; }
  // In script order; lists that write nothing are left out.
  const std::vector<Command>& commands() const { return commands_; }
  // The value the patch leaves at offset, a written position.
  unsigned char finalByte(int64_t offset) const;

 private:
  // A byte is about to be written at the current position.
  void expect();
  // Records the byte the expected write put down, if one is expected.
  void take();
  // Records byte as the value the patch leaves at offset so far.
  void store(int64_t offset, char byte);
  // The extent with the greatest start at or below offset, or extents_.end().
  Extents::iterator findExtent(int64_t offset);

  const TargetFile* target_;
  Extents extents_;
  Extents::iterator last_ = extents_.end();  // where the last write landed
  std::size_t positions_ = 0;
  int64_t expected_ = -1;
  std::vector<Command> commands_;
  Command list_ = {0, 0};  // the list being written
};

// One run of zuta-check: applies the patch to a target opened read-only, with nothing
// flushed, then prints one line per written position, a summary and a verdict. The only
// part of zuta-check that prints and decides the exit status.
class PatchCheck {
 public:
  static constexpr int kWouldChange = 0;
  static constexpr int kScriptError = 1;
  static constexpr int kCannotRead = 2;
  static constexpr int kAlreadyApplied = 3;

  PatchCheck(std::ostream& out, std::ostream& err, FileSystem& fs) : out_(out), err_(err), fs_(fs) {}

  int run(const std::string& target_name, const std::string& patch_name);

 private:
  // Runs the script as zuta does; false after printing its script error.
  bool applyScript(int patch_fd, CommandInterpreter& interpreter);
  // Prints the listing, the summary and the verdict; returns the exit status.
  int report(TargetFile& target, const CheckRecorder& recorder, const std::string& target_name);

  std::ostream& out_;
  std::ostream& err_;
  FileSystem& fs_;
};

}  // namespace zuta

#endif  // ZUTA_TOOLS_PATCH_CHECK_H_
