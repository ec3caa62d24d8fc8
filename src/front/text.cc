#include "front/text.h"

#include <cstring>
#include <utility>

namespace msglift {

namespace {

// Offset of the first whole occurrence of `pattern` at or after `from`, or
// npos. An empty pattern matches at `from`.
size_t Locate(std::string_view text, std::string_view pattern, size_t from) {
  if (pattern.size() == 1) {
    if (from >= text.size()) return std::string_view::npos;
    const void* hit =
        std::memchr(text.data() + from, pattern[0], text.size() - from);
    return hit ? static_cast<const char*>(hit) - text.data()
               : std::string_view::npos;
  }
  return text.find(pattern, from);
}

unsigned char UpperByte(unsigned char c) {
  if (c >= 'a' && c <= 'z') return static_cast<unsigned char>(c - 0x20);
  switch (c) {
    case 0x81: return 0x9A;  // ü
    case 0x82: return 0x90;  // é
    case 0x84: return 0x8E;  // ä
    case 0x86: return 0x8F;  // å
    case 0x87: return 0x80;  // ç
    case 0x94: return 0x99;  // ö
    case 0xA4: return 0xA5;  // ñ
    default: return c;
  }
}

Text& FixedTail() {
  static Text tail;
  return tail;
}

}  // namespace

Text FieldAt(std::string_view text, std::string_view delimiter, int32_t n) {
  if (n <= 0 || delimiter.empty()) return Text();
  size_t begin = 0;
  for (int32_t k = 1; k < n; ++k) {
    size_t hit = Locate(text, delimiter, begin);
    if (hit == std::string_view::npos) return Text();
    begin = hit + delimiter.size();
  }
  size_t end = Locate(text, delimiter, begin);
  if (end == std::string_view::npos) end = text.size();
  return Text(text.substr(begin, end - begin));
}

Text UpperCase(std::string_view text) {
  Text result(text);
  for (char& c : result)
    c = static_cast<char>(UpperByte(static_cast<unsigned char>(c)));
  return result;
}

int32_t FindText(std::string_view text, std::string_view pattern,
                 int32_t start) {
  if (start < 1 || static_cast<size_t>(start) > text.size()) return 0;
  size_t hit = Locate(text, pattern, static_cast<size_t>(start) - 1);
  return hit == std::string_view::npos ? 0 : static_cast<int32_t>(hit + 1);
}

Text ReplaceAll(std::string_view text, std::string_view search,
                std::string_view replacement) {
  if (search.empty() || text.size() < search.size()) return Text(text);
  size_t count = 0;
  for (size_t at = Locate(text, search, 0); at != std::string_view::npos;
       at = Locate(text, search, at + search.size()))
    ++count;
  if (count == 0) return Text(text);

  Text result;
  result.resize(text.size() + count * replacement.size() -
                count * search.size());
  char* out = result.data();
  size_t from = 0;
  for (size_t at = Locate(text, search, 0); at != std::string_view::npos;
       at = Locate(text, search, at + search.size())) {
    std::memcpy(out, text.data() + from, at - from);
    out += at - from;
    std::memcpy(out, replacement.data(), replacement.size());
    out += replacement.size();
    from = at + search.size();
  }
  std::memcpy(out, text.data() + from, text.size() - from);
  return result;
}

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

}  // namespace msglift
