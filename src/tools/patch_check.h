// zuta-check: a dry run of a patch that lists what it would change.
#ifndef ZUTA_TOOLS_PATCH_CHECK_H_
#define ZUTA_TOOLS_PATCH_CHECK_H_

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>

#include "run/io/file_system.h"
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
  static constexpr int kWouldChange = 0;
  static constexpr int kScriptError = 1;
  static constexpr int kCannotRead = 2;
  static constexpr int kAlreadyApplied = 3;

  PatchCheck(std::ostream& out, std::ostream& err, FileSystem& fs) : out_(out), err_(err), fs_(fs) {}

  int run(const std::string& target_name, const std::string& patch_name);

 private:
  // Prints the listing and the summary, and the verdict when verdict is set; returns the
  // exit status.
  int report(int target_fd, WrittenBytes& written, CommandLog& commands, bool verdict,
             const std::string& target_name);

  std::ostream& out_;
  std::ostream& err_;
  FileSystem& fs_;
};

}  // namespace zuta

#endif  // ZUTA_TOOLS_PATCH_CHECK_H_
