// What kind of mail folder a path names, told from its entries alone, so
// that a Maildir is never taken for an MH folder or the reverse, and
// nothing is written into a folder of a form this tool does not know.
//
// A Maildir holds the folders cur/, new/ and tmp/, and neither
// `.mh_sequences` nor a numbered entry. An MH folder lacks one of the
// three, and holds `.mh_sequences` (nmh's sequences), or else holds a
// numbered file (a name of digits alone: a message) and beside its
// numbered entries only folders (MH folders nest), the dot files of the
// readers that keep such folders (Claws Mail's `.claws_cache`,
// `.claws_mark`, `.claws_tags`; Sylpheed's `.sylpheed_cache`,
// `.sylpheed_mark`, `.sylpheed_claws_cache`), nmh's removed messages
// (",<number>") and this tool's own files (its staged files, the
// sequences' journal, ".snm": the companion of the folder's path written
// with a trailing separator). Anything else is of no known
// form: an empty folder too.
#ifndef MSGLIFT_HANDOFF_FOLDER_FORMAT_H_
#define MSGLIFT_HANDOFF_FOLDER_FORMAT_H_

#include <cstdint>
#include <string_view>

#include "base/text.h"

namespace msglift {

enum class FolderFormat { kUnknown, kMaildir, kMh };

FolderFormat FormatOf(const Text& folder);

// The message number `name` stands for in an MH folder, or 0 for a name
// that is no number (nor one above any number nmh can hold).
uint64_t MessageNumber(std::string_view name);

// The largest number nmh gives a message (it counts them with an int).
inline constexpr uint64_t kLargestNumber = 2147483647;

// The highest message number among the entries of `folder` (0 for none),
// whatever each entry is: a folder or a link at a number holds it too;
// false when the folder cannot be listed.
bool HighestNumber(const Text& folder, uint64_t* highest);

// The name of an MH folder's sequences.
inline constexpr std::string_view kSequencesName = ".mh_sequences";

}  // namespace msglift

#endif  // MSGLIFT_HANDOFF_FOLDER_FORMAT_H_
