#include "front/command_tail.h"

#include <utility>

namespace msglift {

namespace {

Text& FixedTail() {
  static Text tail;
  return tail;
}

}  // namespace

Text CutCommandTail(const char* command_line) {
  const char* p = command_line;
  if (*p == '"') {
    ++p;
    while (*p != '\0' && *p != '"') ++p;
    // A quote that is never closed leaves nothing after the program name.
    if (*p == '\0') return Text();
    ++p;
    while (*p == ' ') ++p;
  } else if (*p == ' ') {
    while (*p == ' ') ++p;
  } else if (*p != '\0') {
    ++p;
    while (static_cast<unsigned char>(*p) > 0x20) ++p;
    // Only spaces are skipped; a control byte starts the tail.
    while (*p == ' ') ++p;
  }
  return Text(p);
}

void FixCommandTail(Text tail) { FixedTail() = std::move(tail); }

Text CommandTail() { return FixedTail(); }

Text TailToSplit(const Text& tail) { return tail.substr(0, tail.find('\0')); }

}  // namespace msglift
