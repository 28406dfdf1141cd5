#include "tools/patch_diff.h"

#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <system_error>
#include <thread>

#include "io/file_system.h"
#include "run/progress_line.h"
#include "run/target_open.h"
#include "script/ips_patch.h"
#include "script/ips_writer.h"
#include "script/script_format.h"
#include "script/script_writer.h"
#include "tools/patch_identity.h"
#include "tools/sha256.h"
#include "version.h"

namespace zuta {
namespace {

// What starting a new run costs beyond its bytes: a start entry and a list's opening and
// closing.
int64_t newRunCost(int64_t offset) {
  return static_cast<int64_t>(ScriptWriter::startSize(offset) + ScriptWriter::kListFrameSize);
}

// The index of the first byte where a and b differ, or n. Whole blocks are compared by
// memcmp first, since changes are usually sparse.
std::size_t firstMismatch(const unsigned char* a, const unsigned char* b, std::size_t n) {
  constexpr std::size_t kStep = 256;
  std::size_t i = 0;
  while (i + kStep <= n && std::memcmp(a + i, b + i, kStep) == 0) i += kStep;
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

std::string errorText(int error) { return std::strerror(error); }

// zuta-diff's exit status for trouble, its message printed.
constexpr int kTrouble = 2;

// The name as one preamble line: an "@" would start a command, a line end a new line.
std::string preambleName(std::string_view name) {
  std::string text(name);
  for (char& c : text) {
    if (c == kCommandMarker || c == '\n' || c == '\r') c = '?';
  }
  return text;
}

// The patch text a diff has not handed out yet.
std::string& pendingText(PatchDiff& diff) { return diff.script(); }
std::string& pendingText(IpsWriter& writer) { return writer.output(); }

// Why a diff stopped at a change its format cannot reach.
std::string unreachableText(const PatchDiff& diff) {
  return "a change at offset " + std::to_string(diff.offset()) +
         " lies past the last offset a start command can name (" + std::to_string(PatchDiff::kMaxStart) + ")";
}
std::string unreachableText(const IpsWriter& writer) {
  return "a change at offset " + std::to_string(writer.unreachable().value_or(writer.offset())) +
         " lies past the last offset an IPS record can reach (" + std::to_string(kIpsLastReachable) + ")";
}

}  // namespace

PatchDiff::PatchDiff(std::string_view original_name, std::string_view changed_name) {
  script_ = "ZUTA " + std::string(kVersion) + " patch from " + preambleName(original_name) + " to " +
            preambleName(changed_name) + std::string(kLineEnd);
}

bool PatchDiff::compare(const unsigned char* original, const unsigned char* changed, std::size_t n) {
  std::size_t i = 0;
  while (i < n && !failed_) {
    if (!in_run_) {
      std::size_t same = firstMismatch(original + i, changed + i, n - i);
      i += same;
      offset_ += static_cast<int64_t>(same);
      if (i == n) break;
    }
    if (original[i] == changed[i]) {
      equalByte(changed[i]);
    } else if (!changedByte(changed[i])) {
      break;
    }
    ++i;
    ++offset_;
  }
  return !failed_;
}

bool PatchDiff::append(const unsigned char* changed, std::size_t n) {
  for (std::size_t i = 0; i < n && changedByte(changed[i]); ++i) ++offset_;
  return !failed_;
}

bool PatchDiff::changedByte(unsigned char byte) {
  if (failed_) return false;
  differ_ = true;
  if (in_run_) {
    for (std::size_t i = 0; i < gap_; ++i) listByte(gap_bytes_[i]);
  } else {
    if (offset_ > kMaxStart) {
      failed_ = true;
      return false;
    }
    writer().start(offset_);
    writer().listBegin();
    in_run_ = true;
    list_bytes_ = 0;
  }
  gap_ = 0;
  listByte(byte);
  return true;
}

void PatchDiff::equalByte(unsigned char byte) {
  gap_bytes_[gap_++] = byte;
  // Had the next byte changed, a new run would start there; once that is no dearer than
  // repeating the gap, it stays so for every longer gap.
  if (2 * static_cast<int64_t>(gap_) >= newRunCost(offset_ + 1)) {
    writer().listEnd();
    in_run_ = false;
    gap_ = 0;
  }
}

void PatchDiff::listByte(unsigned char byte) {
  if (list_bytes_ == kMaxListBytes) {
    writer().listBreak();
    list_bytes_ = 0;
  }
  writer().listBytes(&byte, 1);
  ++list_bytes_;
}

void PatchDiff::finish() {
  if (in_run_) writer().listEnd();
  in_run_ = false;
  gap_ = 0;
  writer().end();
}

bool DiffRun::drain(std::string& script) {
  if (Status written = appendFully(out_, script.data(), script.size()); !written.ok()) {
    err_ << "zuta-diff: cannot write the script: " << errorText(written.error()) << "\n";
    return false;
  }
  script.clear();
  return true;
}

// The two files of a run, open and share-locked, and what their info told of them at the
// start (none where it failed).
struct DiffRun::Inputs {
  const std::string& original_name;
  const std::string& changed_name;
  std::unique_ptr<File> original, changed;
  FileInfo original_info, changed_info;
  bool original_known = false, changed_known = false;  // the info was had
  // Both names lead to one file that cannot be read twice (a FIFO): it is read once, as
  // both.
  bool one_stream = false;
  int64_t original_read = 0;  // bytes of the original streamed by
};

// Both files' digests, taken as they stream by, name them after the end command. A regular
// original is hashed on a second core, by a reader of its own; a pipe can be read only
// once, and is hashed as it streams by, as is an original when no second thread can be
// started.
struct DiffRun::Digests {
  bool original_apart = false;  // the original is hashed by thread, not as it streams by
  Sha256 original_sha, changed_sha;
  std::string original_digest;
  std::unique_ptr<File> hashed;  // the original, opened again for the thread
  Status original_hashed;
  int64_t original_hashed_size = 0;  // the bytes the thread hashed
  std::exception_ptr hasher_failure;  // what the thread threw (no memory), thrown on here
  std::thread thread;
  // Joined on every way out, before the file it reads closes.
  ~Digests() {
    if (thread.joinable()) thread.join();
  }
};

int DiffRun::run(const std::string& original_name, const std::string& changed_name) {
  Inputs in{original_name, changed_name, {}, {}, {}, {}};
  if (!open(in)) return kTrouble;
  PatchDiff diff(original_name, changed_name);
  Digests digests;
  startHashing(in, digests);
  if (!streamPatch(in, diff, &digests)) return kTrouble;
  diff.finish();
  if (!writeIdentity(in, diff, digests)) return kTrouble;
  return diff.differ() ? 1 : 0;
}

int DiffRun::runIps(const std::string& original_name, const std::string& changed_name) {
  Inputs in{original_name, changed_name, {}, {}, {}, {}};
  if (!open(in)) return kTrouble;
  IpsWriter writer;
  if (!streamPatch(in, writer, nullptr)) return kTrouble;
  writer.finish();
  // The patch's last records and its end are not written for a file that changed.
  if (!unchangedWhileRead(in) || !drain(writer.output())) return kTrouble;
  return writer.differ() ? 1 : 0;
}

bool DiffRun::open(Inputs& in) {
  struct Input {
    const std::string& name;
    std::unique_ptr<File>& file;
    FileInfo& info;
    bool& known;
  } inputs[] = {{in.original_name, in.original, in.original_info, in.original_known},
                {in.changed_name, in.changed, in.changed_info, in.changed_known}};
  for (Input& input : inputs) {
    // One FIFO named twice is read once, as both: a second open would wait for a writer
    // that may have come and gone.
    if (&input == &inputs[1] && in.original_known && in.original_info.type != FileType::kRegular &&
        in.original_info.type != FileType::kFolder) {
      FileInfo named;
      if (fs_.lookUp(input.name, /*follow_links=*/true, &named).ok() && named.id == in.original_info.id) {
        in.one_stream = true;
        in.changed_info = in.original_info;
        in.changed_known = true;
        return true;
      }
    }
    if (Status opened = fs_.open(input.name, FileRole::kOther, OpenOptions::reading(), &input.file); !opened.ok()) {
      err_ << "zuta-diff: cannot open '" << input.name << "': " << errorText(opened.error()) << "\n";
      return false;
    }
    // A run of zuta on either file changes it: the diff waits for it to end, as
    // zuta-check does.
    lockInTurn(*input.file, LockKind::kShared, [&] {
      err_ << waitingNote("zuta-diff", input.name) << "\n" << std::flush;
    });
    input.known = input.file->info(&input.info).ok();
  }
  // Regular files whose sizes say the changed one is shorter, confirmed by a byte of the
  // original past the changed file's size: a file whose size is no count of its bytes
  // (as under /sys) is told by its bytes instead, as they stream by.
  if (in.original_known && in.changed_known && in.original_info.type == FileType::kRegular &&
      in.changed_info.type == FileType::kRegular && in.changed_info.size < in.original_info.size) {
    unsigned char byte = 0;
    if (in.original->readAt(&byte, 1, in.changed_info.size).value == 1) return shorter(in);
  }
  return true;
}

bool DiffRun::shorter(const Inputs& in) {
  err_ << "zuta-diff: '" << in.changed_name << "' is shorter than '" << in.original_name
       << "'; a patch cannot shorten a file\n";
  return false;
}

// The thread reads a file of its own, so that each file is read by one thread: the same
// file, opened again, or no thread.
void DiffRun::startHashing(Inputs& in, Digests& digests) {
  if (in.original_info.type != FileType::kRegular) return;
  FileInfo again;
  if (!fs_.open(in.original_name, FileRole::kOther, OpenOptions::reading(), &digests.hashed).ok() ||
      !digests.hashed->info(&again).ok() || again.id != in.original_info.id) {
    return;
  }
  try {
    digests.thread = start_thread_([file = digests.hashed.get(), &digests] {
      try {
        digests.original_hashed = sha256OfFile(*file, &digests.original_digest, kWholeFile, kBlockSize, 0, nullptr,
                                               &digests.original_hashed_size);
      } catch (...) {
        digests.hasher_failure = std::current_exception();
      }
    });
    digests.original_apart = true;
  } catch (const std::system_error&) {
  }
}

template <typename Diff>
bool DiffRun::streamPatch(Inputs& in, Diff& diff, Digests* digests) {
  auto original_block = std::make_unique<unsigned char[]>(kBlockSize);
  auto changed_block = std::make_unique<unsigned char[]>(kBlockSize);
  ProgressLine progress(err_, progress_, "zuta-diff",
                        in.changed_info.type == FileType::kRegular ? in.changed_info.size : 0);
  bool original_ended = false;
  for (;;) {
    // Read at each file's own offset: either file may be a pipe.
    std::size_t original_count = 0;
    if (!original_ended) {
      if (Status read = readFully(*in.original, original_block.get(), kBlockSize, &original_count); !read.ok()) {
        err_ << "zuta-diff: cannot read '" << in.original_name << "': " << errorText(read.error()) << "\n";
        return false;
      }
      original_ended = original_count < kBlockSize;
    }
    in.original_read += static_cast<int64_t>(original_count);
    std::size_t changed_count = 0;
    if (in.one_stream) {
      std::memcpy(changed_block.get(), original_block.get(), original_count);
      changed_count = original_count;
    } else if (Status read = readFully(*in.changed, changed_block.get(), kBlockSize, &changed_count); !read.ok()) {
      err_ << "zuta-diff: cannot read '" << in.changed_name << "': " << errorText(read.error()) << "\n";
      return false;
    }
    if (digests != nullptr) {
      if (!digests->original_apart) digests->original_sha.update(original_block.get(), original_count);
      digests->changed_sha.update(changed_block.get(), changed_count);
    }
    // Files that are no regular files show only here that the changed one is shorter.
    if (changed_count < original_count) return shorter(in);
    std::size_t common = original_count;
    std::size_t extra = changed_count - common;
    if (!diff.compare(original_block.get(), changed_block.get(), common) ||
        !diff.append(changed_block.get() + common, extra)) {
      err_ << "zuta-diff: " << unreachableText(diff) << "\n";
      return false;
    }
    progress.update(diff.offset());
    if (changed_count < kBlockSize) break;
    if (pendingText(diff).size() >= kBlockSize && !drain(pendingText(diff))) return false;
  }
  progress.clear();
  return true;
}

bool DiffRun::writeIdentity(const Inputs& in, PatchDiff& diff, Digests& digests) {
  int64_t original_size = in.original_read;
  if (digests.original_apart) {
    digests.thread.join();
    if (digests.hasher_failure) std::rethrow_exception(digests.hasher_failure);
    if (!digests.original_hashed.ok()) {
      err_ << "zuta-diff: cannot read '" << in.original_name << "': " << errorText(digests.original_hashed.error())
           << "\n";
      return false;
    }
    // The two readers of the original saw different lengths: it changed between them.
    if (digests.original_hashed_size != in.original_read) return changedWhileRead(in.original_name);
  } else {
    digests.original_digest = digests.original_sha.hex();
  }
  // The identity names the bytes read: no file has them when one changed meanwhile.
  if (!unchangedWhileRead(in)) return false;
  // zuta never reads past the end command; zuta-check finds the files here.
  diff.script() += PatchIdentity{original_size, digests.original_digest, digests.changed_sha.size(),
                                 digests.changed_sha.hex()}
                       .text();
  return drain(diff.script());
}

// A regular file whose size at the end is not its size at the start changed while it was
// read: the patch would turn into a file that no longer is, from one that never was.
bool DiffRun::unchangedWhileRead(const Inputs& in) {
  struct Input {
    const std::string& name;
    File* file;  // none for a FIFO named twice, read as the original
    const FileInfo& info;
    bool known;
  } inputs[] = {{in.original_name, in.original.get(), in.original_info, in.original_known},
                {in.changed_name, in.changed.get(), in.changed_info, in.changed_known}};
  for (const Input& input : inputs) {
    FileInfo now;
    if (input.file == nullptr || !input.known || input.info.type != FileType::kRegular) continue;
    if (!input.file->info(&now).ok() || now.size != input.info.size) return changedWhileRead(input.name);
  }
  return true;
}

bool DiffRun::changedWhileRead(const std::string& name) {
  err_ << "zuta-diff: '" << name << "' changed while it was read; no patch is written for it\n";
  return false;
}

}  // namespace zuta
