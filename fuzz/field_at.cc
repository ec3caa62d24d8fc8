// FieldAt against the reference split. Input: one byte for the delimiter's
// length (1 to 4), the delimiter, then the text.
#include "base/text.h"
#include "reference.h"

namespace {

// Field k must be the reference's field k, and n past the last is empty.
void CheckField(const std::string& text, const std::string& delimiter,
                const std::vector<std::string>& fields, size_t k) {
  std::string want = k >= 1 && k <= fields.size() ? fields[k - 1] : "";
  fuzz::Check(
      msglift::FieldAt(text, delimiter, static_cast<int32_t>(k)) == want,
      "field differs from the reference");
}

// Every field for short lists; the first and last 16 and one past for long
// ones, so a long input stays quick.
std::vector<size_t> FieldsToCheck(size_t count) {
  std::vector<size_t> ks = {0, count + 1, count + 2};
  for (size_t k = 1; k <= count; ++k)
    if (count <= 64 || k <= 16 || k + 16 > count) ks.push_back(k);
  return ks;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  std::string delimiter = in.Bytes(1 + in.Byte() % 4);
  if (delimiter.empty()) return 0;
  std::string text = in.Rest();

  std::vector<std::string> fields = fuzz::Fields(text, delimiter);
  fuzz::Check(fuzz::Join(fields, delimiter) == text,
              "joined fields do not give the text back");
  for (size_t k : FieldsToCheck(fields.size()))
    CheckField(text, delimiter, fields, k);
  return 0;
}
