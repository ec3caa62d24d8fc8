// CutCommandTail against the reference cut, on command lines of any bytes.
// The line sits in a heap block of exactly its length and terminator, so a
// read past the terminator is an AddressSanitizer report.
#include <cstring>
#include <memory>

#include "base/text.h"
#include "front/command_tail.h"
#include "reference.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string line(reinterpret_cast<const char*>(data), size);
  line.resize(std::strlen(line.c_str()));  // the system sees up to a zero
  std::unique_ptr<char[]> exact(new char[line.size() + 1]);
  std::memcpy(exact.get(), line.c_str(), line.size() + 1);

  msglift::Text tail = msglift::CutCommandTail(exact.get());
  fuzz::Check(tail == fuzz::Tail(line), "tail differs from the reference");
  fuzz::Check(
      line.size() >= tail.size() &&
          line.compare(line.size() - tail.size(), tail.size(), tail) == 0,
      "tail is not a suffix of the line");
  fuzz::Check(tail.empty() || tail[0] != ' ', "tail begins with a space");
  return 0;
}
