#include "tools/patch_diff.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <memory>
#include <system_error>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>

#include "io/file_handle.h"
#include "run/progress_line.h"
#include "script/hex.h"
#include "script/script_format.h"
#include "tools/patch_identity.h"
#include "tools/sha256.h"
#include "version.h"

namespace zuta {
namespace {

int digits(int64_t value) {
  int count = 1;
  for (; value >= 10; value /= 10) ++count;
  return count;
}

// What starting a new run costs beyond its bytes: "@st", the offset, "\n", and a list's
// "@hx[" and "]\n".
int64_t newRunCost(int64_t offset) { return 10 + digits(offset); }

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

// The name as one preamble line: an "@" would start a command, a line end a new line.
std::string preambleName(std::string_view name) {
  std::string text(name);
  for (char& c : text) {
    if (c == kCommandMarker || c == '\n' || c == '\r') c = '?';
  }
  return text;
}

}  // namespace

PatchDiff::PatchDiff(std::string_view original_name, std::string_view changed_name) {
  script_ = "ZUTA " + std::string(kVersion) + " patch from " + preambleName(original_name) + " to " +
            preambleName(changed_name) + "\n";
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
    char number[24];
    script_ += "@st";
    script_.append(number, std::to_chars(number, number + sizeof number, offset_).ptr);
    script_ += "\n@hx[";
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
    script_ += "]\n";
    in_run_ = false;
    gap_ = 0;
  }
}

void PatchDiff::listByte(unsigned char byte) {
  if (list_bytes_ == kMaxListBytes) {
    script_ += "]\n@hx[";
    list_bytes_ = 0;
  }
  appendHex(script_, byte);
  ++list_bytes_;
}

void PatchDiff::finish() {
  if (in_run_) script_ += "]\n";
  in_run_ = false;
  gap_ = 0;
  script_ += "@nd\n";
}

bool DiffRun::drain(std::string& script) {
  IoResult written = appendAll(fs_, out_fd_, script.data(), script.size());
  if (!written.ok()) {
    err_ << "zuta-diff: cannot write the script: " << errorText(written.error) << "\n";
    return false;
  }
  script.clear();
  return true;
}

int DiffRun::run(const std::string& original_name, const std::string& changed_name) {
  struct File {
    const std::string& name;
    FileHandle handle;
  } original{original_name, {}}, changed{changed_name, {}};

  for (File* file : {&original, &changed}) {
    IoResult opened;
    file->handle = FileHandle::open(fs_, file->name, O_RDONLY, 0, &opened);
    if (!file->handle.isOpen()) {
      err_ << "zuta-diff: cannot open '" << file->name << "': " << errorText(opened.error) << "\n";
      return 2;
    }
  }
  auto shorter = [&] {
    err_ << "zuta-diff: '" << changed_name << "' is shorter than '" << original_name
         << "'; a patch cannot shorten a file\n";
    return 2;
  };
  struct stat original_st {}, changed_st {};
  if (fs_.fstat(original.handle.fd(), &original_st).ok() && fs_.fstat(changed.handle.fd(), &changed_st).ok() &&
      S_ISREG(original_st.st_mode) && S_ISREG(changed_st.st_mode) &&
      changed_st.st_size < original_st.st_size) {
    return shorter();
  }

  auto original_block = std::make_unique<unsigned char[]>(kBlockSize);
  auto changed_block = std::make_unique<unsigned char[]>(kBlockSize);
  PatchDiff diff(original_name, changed_name);
  // Both files' digests, taken as they stream by, name them after the end command.
  Sha256 original_sha, changed_sha;
  // A regular original is hashed on a second core, by a reader of its own; a pipe can be
  // read only once, and is hashed as it streams by, as is an original when no second
  // thread can be started.
  bool original_apart = S_ISREG(original_st.st_mode);
  std::string original_digest;
  FileStatus original_hashed;
  std::exception_ptr hasher_failure;  // what the thread threw (no memory), thrown on here
  std::thread original_hasher;
  if (original_apart) {
    try {
      original_hasher = start_thread_([&] {
        try {
          original_hashed = sha256OfFile(fs_, original.handle.fd(), &original_digest, kWholeFile, kBlockSize);
        } catch (...) {
          hasher_failure = std::current_exception();
        }
      });
    } catch (const std::system_error&) {
      original_apart = false;
    }
  }
  // Joined on every way out: the thread reads the original's descriptor.
  struct Joiner {
    std::thread& thread;
    ~Joiner() {
      if (thread.joinable()) thread.join();
    }
  } joiner{original_hasher};
  ProgressLine progress(err_, progress_, "zuta-diff",
                        S_ISREG(changed_st.st_mode) ? static_cast<int64_t>(changed_st.st_size) : 0);
  bool original_ended = false;
  for (;;) {
    // Read at each descriptor's own offset: either file may be a pipe.
    IoResult original_count;
    if (!original_ended) {
      original_count = readAll(fs_, original.handle.fd(), original_block.get(), kBlockSize);
      if (!original_count.ok()) {
        err_ << "zuta-diff: cannot read '" << original_name << "': " << errorText(original_count.error) << "\n";
        return 2;
      }
      original_ended = static_cast<std::size_t>(original_count.value) < kBlockSize;
    }
    IoResult changed_count = readAll(fs_, changed.handle.fd(), changed_block.get(), kBlockSize);
    if (!changed_count.ok()) {
      err_ << "zuta-diff: cannot read '" << changed_name << "': " << errorText(changed_count.error) << "\n";
      return 2;
    }
    if (!original_apart) original_sha.update(original_block.get(), static_cast<std::size_t>(original_count.value));
    changed_sha.update(changed_block.get(), static_cast<std::size_t>(changed_count.value));
    // Files that are no regular files show only here that the changed one is shorter.
    if (changed_count.value < original_count.value) return shorter();
    auto common = static_cast<std::size_t>(original_count.value);
    auto extra = static_cast<std::size_t>(changed_count.value) - common;
    if (!diff.compare(original_block.get(), changed_block.get(), common) ||
        !diff.append(changed_block.get() + common, extra)) {
      err_ << "zuta-diff: a change at offset " << diff.offset()
           << " lies past the last offset a start command can name (" << PatchDiff::kMaxStart
           << ")\n";
      return 2;
    }
    progress.update(changed_sha.size());
    if (static_cast<std::size_t>(changed_count.value) < kBlockSize) break;
    if (diff.script().size() >= kBlockSize && !drain(diff.script())) return 2;
  }
  progress.clear();
  diff.finish();
  // zuta never reads past the end command; zuta-check finds the files here.
  int64_t original_size = original_apart ? original_st.st_size : original_sha.size();
  if (original_apart) {
    original_hasher.join();
    if (hasher_failure) std::rethrow_exception(hasher_failure);
    if (!original_hashed.ok()) {
      err_ << "zuta-diff: cannot read '" << original_name << "': " << errorText(original_hashed.error()) << "\n";
      return 2;
    }
  } else {
    original_digest = original_sha.hex();
  }
  diff.script() += PatchIdentity{original_size, original_digest, changed_sha.size(), changed_sha.hex()}.text();
  if (!drain(diff.script())) return 2;
  return diff.differ() ? 1 : 0;
}

}  // namespace zuta
