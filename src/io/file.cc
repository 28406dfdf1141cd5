/*
 * Turns single calls on a File, which may be short or interrupted, into whole transfers that end
 * in a Status. The read and write functions hand one of two loops a lambda that makes the next
 * call from the count done so far. That count lives only in the loop, so after a failure the
 * caller does not learn how many bytes were moved.
 */
#include "io/file.h"

#include <cerrno>

namespace zuta {
namespace {

// A read that gives nothing has reached the end of the file.
template <typename Read>
Status readLoop(File& file, std::size_t count, std::size_t* got, Read read) {
  std::size_t done = 0;
  while (done < count) {
    IoResult n = read(done);
    // EINTR also makes ok() false, so it is tested first; done has not moved and the same call is
    // made again.
    if (n.error == EINTR) continue;
    // Returns with *got untouched, so callers may rely on it only after success.
    if (!n.ok()) return file.failure(Status::Op::kRead, n.error);
    if (n.value == 0) break;
    done += static_cast<std::size_t>(n.value);
  }
  *got = done;
  return {};
}

// A write that takes no byte and reports no error would go on for ever.
template <typename Write>
Status writeLoop(File& file, std::size_t count, Write write) {
  std::size_t done = 0;
  while (done < count) {
    IoResult n = write(done);
    if (n.error == EINTR) continue;
    if (!n.ok()) return file.failure(Status::Op::kWrite, n.error);
    if (n.value == 0) return file.failure(Status::Op::kWrite, EIO);
    done += static_cast<std::size_t>(n.value);
  }
  return {};
}

}  // namespace

Status readFully(File& file, void* buffer, std::size_t count, int64_t offset, std::size_t* got) {
  return readLoop(file, count, got, [&](std::size_t done) {
    // Buffer and offset advance together: for 10 bytes at offset 100, a first read of 4 is
    // followed by one for 6 bytes at 104.
    return file.readAt(static_cast<char*>(buffer) + done, count - done, offset + static_cast<int64_t>(done));
  });
}

Status readFully(File& file, void* buffer, std::size_t count, std::size_t* got) {
  return readLoop(file, count, got,
                  [&](std::size_t done) { return file.read(static_cast<char*>(buffer) + done, count - done); });
}

Status readExactly(File& file, void* buffer, std::size_t count, int64_t offset) {
  std::size_t got = 0;
  if (Status read = readFully(file, buffer, count, offset, &got); !read.ok()) return read;
  if (got < count) return file.failure(Status::Op::kRead, EIO);
  return {};
}

Status writeFully(File& file, const void* bytes, std::size_t count, int64_t offset) {
  return writeLoop(file, count, [&](std::size_t done) {
    return file.writeAt(static_cast<const char*>(bytes) + done, count - done, offset + static_cast<int64_t>(done));
  });
}

Status appendFully(File& file, const void* bytes, std::size_t count) {
  return writeLoop(file, count,
                   [&](std::size_t done) { return file.append(static_cast<const char*>(bytes) + done, count - done); });
}

Status syncFile(File& file) {
  IoResult synced;
  do {
    synced = file.sync();
  } while (synced.error == EINTR);
  if (!synced.ok() && synced.error != EINVAL) return file.failure(Status::Op::kSync, synced.error);
  return {};
}

}  // namespace zuta
