// UpperCase against the reference table, byte for byte.
#include "base/text.h"
#include "reference.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  msglift::Text upper = msglift::UpperCase(text);
  fuzz::Check(upper.size() == text.size(), "length changed");
  fuzz::Check(upper == fuzz::Upper(text), "byte differs from the table");
  fuzz::Check(msglift::UpperCase(upper) == upper, "upper-casing twice changes");
  return 0;
}
