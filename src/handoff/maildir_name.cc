#include "handoff/maildir_name.h"

#include <string>

namespace msglift {

namespace {

constexpr size_t kTiebreakDigits = 16;

// A host without a name still gives every name a host part.
Text EscapedHost(const Text& host) {
  if (host.empty()) return "localhost";
  Text escaped;
  for (char c : host) {
    if (c == '/') {
      escaped += "\\057";
    } else if (c == ':') {
      escaped += "\\072";
    } else {
      escaped += c;
    }
  }
  return escaped;
}

// Takes the digits at the front of `rest`; false when there are none.
bool TakeDigits(std::string_view& rest) {
  size_t n = 0;
  while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') ++n;
  rest.remove_prefix(n);
  return n > 0;
}

bool TakeByte(std::string_view& rest, char byte) {
  if (rest.empty() || rest.front() != byte) return false;
  rest.remove_prefix(1);
  return true;
}

bool TakeTiebreak(std::string_view& rest) {
  if (rest.size() < kTiebreakDigits) return false;
  for (size_t i = 0; i < kTiebreakDigits; ++i) {
    char c = rest[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  rest.remove_prefix(kTiebreakDigits);
  return true;
}

}  // namespace

Text MaildirName(const host::Stamp& stamp) {
  Text tiebreak(kTiebreakDigits, '0');
  for (size_t i = 0; i < kTiebreakDigits; ++i)
    tiebreak[kTiebreakDigits - 1 - i] = "0123456789abcdef"[(stamp.tiebreak >> (4 * i)) & 0xf];
  return std::to_string(stamp.seconds) + ".M" +
         std::to_string(stamp.microseconds) + "P" +
         std::to_string(stamp.process) + "R" + tiebreak + "." +
         EscapedHost(stamp.host);
}

bool IsOurMaildirName(std::string_view name) {
  std::string_view rest = name;
  bool unique = TakeDigits(rest) && TakeByte(rest, '.') &&
                TakeByte(rest, 'M') && TakeDigits(rest) &&
                TakeByte(rest, 'P') && TakeDigits(rest) &&
                TakeByte(rest, 'R') && TakeTiebreak(rest) &&
                TakeByte(rest, '.');
  return unique && !rest.empty() &&
         rest.find_first_of("/:") == std::string_view::npos;
}

}  // namespace msglift
