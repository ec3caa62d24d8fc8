// Random access to a file's bytes, the one way the journal, the repair and
// the undo read the message, the journal and the mailbox: every answer is
// an error number, so that a read that failed is never taken for bytes
// that say something.
#ifndef MSGLIFT_HANDOFF_BYTE_SOURCE_H_
#define MSGLIFT_HANDOFF_BYTE_SOURCE_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/file_system.h"

namespace msglift {

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // The length: 0, or why it cannot be told.
  [[nodiscard]] virtual int Size(uint64_t* size) const = 0;
  // Exactly the bytes [at, at + count): 0, or why they cannot be had.
  [[nodiscard]] virtual int Read(uint64_t at, char* into,
                                 size_t count) const = 0;
};

// The bytes of an open file. Safe in a signal handler.
class FileBytes : public ByteSource {
 public:
  explicit FileBytes(FileHandle handle) : handle_(handle) {}
  int Size(uint64_t* size) const override;
  int Read(uint64_t at, char* into, size_t count) const override;

 private:
  FileHandle handle_;
};

// `bytes` as if they lay at offset `at` of a file that ends with them;
// bytes outside them are kPastTheEnd. Safe in a signal handler.
class BytesAt : public ByteSource {
 public:
  BytesAt(uint64_t at, std::string_view bytes) : at_(at), bytes_(bytes) {}
  int Size(uint64_t* size) const override;
  int Read(uint64_t at, char* into, size_t count) const override;

 private:
  uint64_t at_;
  std::string_view bytes_;
};

// The checksum of bytes [at, at + count) of `source`, read a chunk at a
// time (the same as Checksum() of them at once).
[[nodiscard]] int ChecksumOf(const ByteSource& source, uint64_t at,
                             uint64_t count, uint32_t* sum);

// Whether `count` bytes at `a_at` of `a` are those at `b_at` of `b`, read
// a chunk at a time.
[[nodiscard]] int SameBytes(const ByteSource& a, uint64_t a_at,
                            const ByteSource& b, uint64_t b_at, uint64_t count,
                            bool* same);

}  // namespace msglift

#endif  // MSGLIFT_HANDOFF_BYTE_SOURCE_H_
