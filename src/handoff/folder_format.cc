#include "handoff/folder_format.h"

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "handoff/maildir_name.h"
#include "platform/file_system.h"
#include "platform/names.h"

namespace msglift {

namespace {

bool IsFolder(const Text& path) {
  FileFacts facts;
  return Files().Inspect(path.c_str(), &facts) == 0 && facts.folder;
}

bool HasMaildirParts(const Text& folder) {
  for (const char* part : {"cur", "new", "tmp"})
    if (!IsFolder(host::InFolder(folder, part))) return false;
  return true;
}

// Calls `look` with each entry of `folder`; false when the folder cannot be
// listed.
bool ForEachEntry(const Text& folder,
                  const std::function<void(const DirEntry&)>& look) {
  std::vector<DirEntry> entries;
  if (Files().ListFolder(folder.c_str(), &entries) != 0) return false;
  for (const DirEntry& entry : entries) look(entry);
  return true;
}

// A listing tells what an entry is only as far as the system's search does:
// under Wine a FIFO or a device (a link to one too) shows as a plain file
// there. The entry that a verdict rests on is looked at itself.
bool IsDiskFile(const Text& folder, std::string_view name) {
  FileFacts facts;
  return Files().Inspect(host::InFolder(folder, Text(name)).c_str(), &facts) == 0 &&
         facts.disk;
}

bool IsReadersFile(std::string_view name) {
  for (std::string_view known :
       {".claws_cache", ".claws_mark", ".claws_tags", ".sylpheed_cache",
        ".sylpheed_mark", ".sylpheed_claws_cache"})
    if (name == known) return true;
  return false;
}

bool IsPlainFile(const DirEntry& entry) {
  constexpr uint32_t kNotPlain = kAttrDirectory | kAttrSystem | kAttrVolume;
  return (entry.attributes & kNotPlain) == 0;
}

// What the entries of a folder say of its form.
struct Marks {
  bool sequences = false;        // `.mh_sequences`, a file
  bool numbered = false;         // an entry at a number
  std::vector<std::string> numbered_files;  // the files at a number
  bool foreign = false;          // an entry no MH folder explains
};

// The staged files, the sequences' journal, and the companion of the
// folder's path written with a trailing separator.
bool IsOwnName(std::string_view name) {
  return name.starts_with('.') &&
         (IsOurMaildirName(name.substr(1)) || name == ".mh_sequences.jnl" ||
          name == ".snm");
}

void Mark(const DirEntry& entry, Marks& marks) {
  const std::string_view name = entry.name;
  if (MessageNumber(name) != 0) {
    marks.numbered = true;
    if (IsPlainFile(entry)) marks.numbered_files.push_back(entry.name);
  } else if (name == kSequencesName) {
    marks.sequences = IsPlainFile(entry);
    marks.foreign = marks.foreign || !marks.sequences;
  } else if (!((entry.attributes & kAttrDirectory) != 0 || IsReadersFile(name) ||
               IsOwnName(name) ||
               (name.starts_with(',') && MessageNumber(name.substr(1)) != 0))) {
    marks.foreign = true;
  }
}

}  // namespace

uint64_t MessageNumber(std::string_view name) {
  if (name.empty() || name.size() > 10) return 0;
  uint64_t number = 0;
  for (char c : name) {
    if (c < '0' || c > '9') return 0;
    number = number * 10 + static_cast<uint64_t>(c - '0');
  }
  return number <= kLargestNumber ? number : 0;
}

FolderFormat FormatOf(const Text& folder) {
  Marks marks;
  if (!ForEachEntry(folder, [&](const DirEntry& entry) { Mark(entry, marks); }))
    return FolderFormat::kUnknown;
  const bool mh_marks = marks.sequences || marks.numbered;
  if (HasMaildirParts(folder))
    return mh_marks ? FolderFormat::kUnknown : FolderFormat::kMaildir;
  if (marks.sequences) {
    return IsDiskFile(folder, kSequencesName) ? FolderFormat::kMh
                                              : FolderFormat::kUnknown;
  }
  const bool numbered_file =
      std::any_of(marks.numbered_files.begin(), marks.numbered_files.end(),
                  [&](const std::string& name) { return IsDiskFile(folder, name); });
  return !marks.foreign && numbered_file ? FolderFormat::kMh
                                         : FolderFormat::kUnknown;
}

bool HighestNumber(const Text& folder, uint64_t* highest) {
  *highest = 0;
  return ForEachEntry(folder, [&](const DirEntry& entry) {
    *highest = std::max(*highest, MessageNumber(entry.name));
  });
}

}  // namespace msglift
