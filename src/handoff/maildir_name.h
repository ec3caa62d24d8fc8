// The names this tool gives the message files it delivers into a Maildir,
// in the form the Maildir's own description asks of a delivery agent:
// "<seconds>.M<microseconds>P<process>R<tiebreak>.<host>", the tiebreak
// as 16 hexadecimal digits, the host's "/" and ":" as "\057" and "\072".
// A name holds no ":" on any system, so it never looks like one with the
// flags a reader adds in cur/.
#ifndef MSGLIFT_HANDOFF_MAILDIR_NAME_H_
#define MSGLIFT_HANDOFF_MAILDIR_NAME_H_

#include <string_view>

#include "base/text.h"
#include "platform/host.h"

namespace msglift {

Text MaildirName(const host::Stamp& stamp);

// Whether `name` has the form MaildirName gives, from any host: a file
// this tool may have left in tmp/.
bool IsOurMaildirName(std::string_view name);

}  // namespace msglift

#endif  // MSGLIFT_HANDOFF_MAILDIR_NAME_H_
