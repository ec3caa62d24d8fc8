// The tool's whole behaviour between start-up and exit.
#ifndef MSGLIFT_FRONT_MAIN_FLOW_H_
#define MSGLIFT_FRONT_MAIN_FLOW_H_

#include <cstdint>
#include <string_view>

#include "front/version.h"  // ProgramVersion, generated from the build's version

namespace msglift {

inline constexpr std::string_view AuthorName = "Anselm Vrath";

// Shows the banner when asked, checks the three fields of the command tail
// and hands the message to the reader that the keyword names. Returns the
// exit code, which is 0 on every path.
int32_t ProgramMain();

}  // namespace msglift

#endif  // MSGLIFT_FRONT_MAIN_FLOW_H_
