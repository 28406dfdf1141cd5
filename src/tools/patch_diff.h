// zuta-diff: writes the patch script that turns one file into another.
#ifndef ZUTA_TOOLS_PATCH_DIFF_H_
#define ZUTA_TOOLS_PATCH_DIFF_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>

#include "io/file_system.h"
#include "script/script_writer.h"

namespace zuta {

// Turns the bytes of two files, fed in order in blocks of any size, into a patch script:
// a preamble line, then for each run of changed bytes a start command and hex lists, then
// the end command. Runs apart by fewer equal bytes than a new start command costs are
// written as one list that repeats those equal bytes.
class PatchDiff {
 public:
  static constexpr std::size_t kMaxListBytes = 2000;
  // The largest offset a start command can name.
  static constexpr int64_t kMaxStart = INT32_MAX;

  PatchDiff(std::string_view original_name, std::string_view changed_name);

  // Compares the next n bytes of both files. False when a change lies past kMaxStart;
  // then nothing more is written.
  bool compare(const unsigned char* original, const unsigned char* changed, std::size_t n);
  // The next n bytes of the changed file, past the original's end: all of them change.
  bool append(const unsigned char* changed, std::size_t n);
  // Closes the last run and writes the end command.
  void finish();

  bool differ() const { return differ_; }
  int64_t offset() const { return offset_; }  // of the next byte to be fed
  // The script text not yet taken; the caller writes it out and clears it.
  std::string& script() { return script_; }

 private:
  // Room for the longest gap ever merged: 2 * gap < 10 + digits, at most 19 digits.
  static constexpr std::size_t kMaxGap = 15;

  bool changedByte(unsigned char byte);
  // Takes one equal byte while a run is open; closes the run once the gap is too long.
  void equalByte(unsigned char byte);
  void listByte(unsigned char byte);
  // Appends entries to script_.
  ScriptWriter writer() { return ScriptWriter(script_); }

  std::string script_;
  int64_t offset_ = 0;
  bool differ_ = false;
  bool failed_ = false;
  bool in_run_ = false;          // a list is open
  std::size_t list_bytes_ = 0;   // bytes in the open list
  std::size_t gap_ = 0;          // equal bytes since the run's last changed byte
  unsigned char gap_bytes_[kMaxGap];
};

// One run of zuta-diff: reads both files once, block by block, and writes the script to a
// file. The only part of zuta-diff that prints and decides the exit status.
class DiffRun {
 public:
  static constexpr std::size_t kBlockSize = 1 << 16;

  // Starts a thread that runs work; throws std::system_error when none can be started.
  using StartThread = std::function<std::thread(std::function<void()>)>;
  static std::thread newThread(std::function<void()> work) { return std::thread(std::move(work)); }

  // The script goes to out (borrowed), messages to err.
  // progress: a long run keeps a progress line on err (a terminal). start_thread starts
  // the thread that hashes a regular original; without one, the run hashes it itself.
  DiffRun(File& out, std::ostream& err, FileSystem& fs, bool progress = false, StartThread start_thread = newThread)
      : out_(out), err_(err), fs_(fs), progress_(progress), start_thread_(std::move(start_thread)) {}

  // 0 the files are the same, 1 they differ, 2 trouble (its message printed).
  int run(const std::string& original_name, const std::string& changed_name);
  // The same with an IPS patch for the script, from an IpsWriter: records only, no lines
  // that name the files (the format has no room for them), so nothing is hashed; a file
  // that changed while it was read is refused all the same.
  int runIps(const std::string& original_name, const std::string& changed_name);

 private:
  struct Inputs;   // the two files, open
  struct Digests;  // their SHA-256 digests, the original's perhaps taken on a thread

  // The steps of run(). Each returns false once it has printed why the run stops.
  // Opens both files and takes a shared lock on each, waiting for a run of zuta on
  // either; refuses a changed file shorter than a regular original.
  bool open(Inputs& in);
  // Starts hashing a regular original on a thread of its own; any other original, or
  // one for which no thread starts, is hashed as it streams by.
  void startHashing(Inputs& in, Digests& digests);
  // Reads both files block by block into diff (a PatchDiff, or an IpsWriter), up to the
  // changed file's end, writing the patch out as it grows and, given digests, hashing
  // what streams by.
  template <typename Diff>
  bool streamPatch(Inputs& in, Diff& diff, Digests* digests);
  // Waits for the original's digest, appends the lines that name both files by the bytes
  // read (after the end command) and writes out the rest of the script; refuses a file
  // whose size changed while it was read.
  bool writeIdentity(const Inputs& in, PatchDiff& diff, Digests& digests);
  // Prints that the changed file is shorter than the original; false.
  bool shorter(const Inputs& in);
  // False after printing that a regular file's size changed while it was read.
  bool unchangedWhileRead(const Inputs& in);
  // Prints that the file named changed while it was read; false.
  bool changedWhileRead(const std::string& name);
  // Writes script to out_ and empties it.
  bool drain(std::string& script);

  File& out_;
  std::ostream& err_;
  FileSystem& fs_;
  bool progress_;
  StartThread start_thread_;
};

}  // namespace zuta

#endif  // ZUTA_TOOLS_PATCH_DIFF_H_
