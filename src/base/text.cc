#include "base/text.h"

#include "base/replace_engine.h"

namespace msglift {

namespace {

using engine::Locate;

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

namespace {

// ReplaceAll into the room that `room(size)` gives for `size` bytes.
template <typename Room>
std::string_view ReplaceInto(std::string_view text, std::string_view search,
                             std::string_view replacement, Room room) {
  if (search.size() == 1 && replacement.size() == 2) {
    // The line-end widening: at most twice the text, built without a count.
    char* out = room(2 * text.size());
    return {out, engine::ReplaceByte(engine::FastestPath(), text, search[0],
                                     replacement, out)};
  }
  size_t count = search.empty() ? 0 : engine::CountMatches(text, search);
  size_t length =
      text.size() + count * replacement.size() - count * search.size();
  char* out = room(length);
  if (count == 0) return {out, text.copy(out, length)};
  return {out, engine::Splice(text, search, replacement, out, length)};
}

}  // namespace

std::string_view ReplaceAllInto(std::string_view text, std::string_view search,
                                std::string_view replacement,
                                ByteStore& storage) {
  return ReplaceInto(text, search, replacement,
                     [&storage](size_t size) { return storage.Room(size); });
}

Text ReplaceAll(std::string_view text, std::string_view search,
                std::string_view replacement) {
  Text result;
  size_t length = ReplaceInto(text, search, replacement, [&result](size_t size) {
                    result.resize(size);
                    return result.data();
                  }).size();
  result.resize(length);
  return result;
}

}  // namespace msglift
