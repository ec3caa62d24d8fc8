// A power cut keeps of a run's work only what reached the disk. One NS run
// is recorded with strace, every state a cut after any of its system calls
// can leave is built from the recording under a model of an ext4-like file
// system, and each state is handed to the next NS run and to procmail:
// whatever the cut left, no mail is lost, no fragment stays in front of
// another message, and nothing holds the mailbox after the reboot.
//
// The model, after ALICE (Pillai et al., OSDI 2014): what a file's fsync
// flushed is kept, and so are the folder's entries its fsync flushed.
// Writes since a file's last flush may each be lost, kept up to any
// sector's end (512 bytes), or reach the disk as size only, their bytes
// reading as zeros. Folder entries made, linked, removed or renamed since
// the folder's last flush persist in order (any first few of them), but
// independently of any file's bytes, each folder's apart from another's;
// a folder made since its parent's last flush may be lost with all it
// holds.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "target.h"

namespace msglift::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Files = std::map<std::string, std::string>;  // a folder: name to bytes

const std::string kOld =
    "From old@example.org Mon Dec 14 08:00:00 2026\nkept\n\n";
constexpr uint64_t kSector = 512;

// A message that names itself on its first line.
std::string Message(const std::string& name, size_t lines) {
  std::string text = "From " + name + "@example.org Thu Dec 17 09:12:44 2026\n";
  for (size_t i = 0; i < lines; ++i)
    text += name + " line " + std::to_string(i) + "\n";
  return text;
}

// More than one write of 32000 bytes, so that a cut can fall between them.
const std::string kKilled = Message("killed", 2600);
const std::string kNext = Message("next", 10);
const std::string kAgent = Message("procmail", 10);
// The repair's case: another program's message after the fragment, and
// the message of the run that repairs.
const std::string kOther = Message("other", 10);
const std::string kSecond = Message("second", 10);

// Dot locks are stale after a reboot (the tool judges a lock made before
// the boot as stale), and no file made here can have a change time before
// the boot: what a cut leaves of liblockfile's files stays out.
bool LeftOut(const std::string& name) {
  return name.ends_with(".lock") || name.rfind(".lk", 0) == 0;
}

// The run's files are named from the work folder: "box" there, and
// "../state/msglift/..." in the state folder beside it. The folder an
// entry lies in: "" for the work folder, ".." for the one above it.
std::string FolderOf(const std::string& name) {
  size_t slash = name.rfind('/');
  return slash == std::string::npos ? "" : name.substr(0, slash);
}

// ------------------------------------------------------- what strace saw

// "\x41\x42" as strace -xx writes a string or a path: the bytes.
std::string Unescape(std::string_view text) {
  std::string bytes;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      bytes += text[i];
    } else if (text[i + 1] == 'x' && i + 3 < text.size()) {
      bytes += static_cast<char>(
          std::stoi(std::string(text.substr(i + 2, 2)), nullptr, 16));
      i += 3;
    } else {
      bytes += text[++i] == 'n' ? '\n' : text[i];
    }
  }
  return bytes;
}

// What is between the first `open` and the last `close` of `text`.
std::string Inside(const std::string& text, char open, char close) {
  size_t from = text.find(open), to = text.rfind(close);
  if (from == std::string::npos || to == std::string::npos || to <= from)
    return "";
  return Unescape(std::string_view(text).substr(from + 1, to - from - 1));
}

long long Number(const std::string& text) { return std::atoll(text.c_str()); }

// One line of the trace: "PID name(arg, arg) = result".
struct Call {
  std::string name;
  std::vector<std::string> args;
  std::string result;  // as "4</path>" or "-1"
  std::string Path(size_t arg) const { return Inside(args.at(arg), '"', '"'); }
};

// The arguments between the parentheses that begin at `at`; `at` is left
// after the closing one.
std::vector<std::string> Arguments(const std::string& line, size_t& at) {
  std::vector<std::string> args(1);
  int depth = 0;
  bool quoted = false;
  for (++at; at < line.size(); ++at) {
    char c = line[at];
    if (quoted && c == '\\') {
      args.back() += line.substr(at++, 2);
      continue;
    }
    if (c == '"') quoted = !quoted;
    if (!quoted && std::string_view("({[<").find(c) != std::string_view::npos)
      ++depth;
    if (!quoted && std::string_view(")}]>").find(c) != std::string_view::npos &&
        depth-- == 0)
      break;
    if (!quoted && depth == 0 && c == ',' && line[at + 1] == ' ') {
      args.emplace_back();
      ++at;
      continue;
    }
    args.back() += c;
  }
  ++at;
  return args;
}

// False for lines that are no finished call (signals, exits, notes).
bool ParseCall(const std::string& line, Call* call) {
  size_t at = line.find_first_not_of("0123456789 ");
  size_t paren = line.find('(', at);
  if (at == std::string::npos || paren == std::string::npos) return false;
  call->name = line.substr(at, paren - at);
  if (call->name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_") !=
      std::string::npos)
    return false;
  call->args = Arguments(line, paren);
  size_t equals = line.find(" = ", paren);
  if (equals == std::string::npos) return false;
  call->result =
      line.substr(equals + 3, line.find(' ', equals + 3) - equals - 3);
  return true;
}

// ------------------------------------------------------------ the record

// One change of a file's bytes or of the folder's entries, or a flush.
struct Op {
  enum Kind {
    kWrite,
    kTruncate,
    kFlushFile,
    kCreate,
    kLink,
    kUnlink,
    kRename,
    kFlushFolder,
    kMakeFolder,
    kClose
  } kind;
  int file = -1;         // the file written, truncated, flushed, made or linked
  uint64_t at = 0;       // where a write begins; a truncation's length
  std::string bytes = {};           // what a write wrote
  // The entries a folder operation changes; the folder a flush of a folder
  // flushes.
  std::string name = {}, to = {};
  bool OnFolder() const { return kind >= kCreate && kind <= kMakeFolder; }
  bool OnFile(int f) const { return file == f && kind <= kFlushFile; }
};

// Puts `bytes` at `at`; a gap before them reads as zeros.
void Put(std::string& data, uint64_t at, std::string_view bytes) {
  if (data.size() < at + bytes.size()) data.resize(at + bytes.size(), '\0');
  data.replace(at, bytes.size(), bytes);
}

void ApplyToFile(std::string& data, const Op& op) {
  if (op.kind == Op::kWrite) Put(data, op.at, op.bytes);
  if (op.kind == Op::kTruncate) data.resize(op.at, '\0');
}

// The write's size reached the disk, its bytes did not.
void SizeOnly(std::string& data, const Op& op) {
  if (op.kind == Op::kWrite && data.size() < op.at + op.bytes.size())
    data.resize(op.at + op.bytes.size(), '\0');
  if (op.kind == Op::kTruncate) data.resize(op.at, '\0');
}

// A folder's entry among the names, by this in place of a file.
constexpr int kFolder = -2;

void ApplyToFolder(std::map<std::string, int>& names, const Op& op) {
  if (op.kind == Op::kCreate || op.kind == Op::kLink) names[op.name] = op.file;
  if (op.kind == Op::kMakeFolder) names[op.name] = kFolder;
  if (op.kind == Op::kUnlink) names.erase(op.name);
  if (op.kind == Op::kRename && names.contains(op.name)) {
    names[op.to] = names[op.name];
    names.erase(op.name);
  }
}

std::string Describe(const Op& op,
                     const std::map<int, std::string>& file_names) {
  static const char* const kinds[] = {
      "write", "truncate", "fsync",  "create",
      "link",  "unlink",   "rename", "fsync of the folder",
      "mkdir", "close"};
  std::string text = kinds[op.kind];
  if (op.kind == Op::kClose && op.file < 0) text += " of the folder";
  if (op.file >= 0 && (op.kind <= Op::kFlushFile || op.kind == Op::kClose))
    text += " " + file_names.at(op.file);
  if (op.kind == Op::kWrite)
    text +=
        " " + std::to_string(op.bytes.size()) + " at " + std::to_string(op.at);
  if (op.kind == Op::kFlushFolder) text += " " + (op.name.empty() ? "work" : op.name);
  else if (!op.name.empty()) text += " " + op.name;
  if (!op.to.empty()) text += " to " + op.to;
  return text;
}

// The folders before the run, and what the run did to them, in order.
struct Recording {
  std::map<std::string, int> names;  // a file's number, or kFolder
  // Each file's bytes before the run (a file it made: none), and its name.
  std::vector<std::string> before;
  std::map<int, std::string> first_names;
  std::vector<Op> ops;
};

// Reads the calls of one run in the folder `work` and the folder above it
// into a record, and keeps the folders as the calls left them, to check
// the reading against.
class Recorder {
 public:
  // A file of several names is one file: `links` gives each name after
  // the first the one it is another name of.
  Recorder(std::string work, const Files& before,
           const std::vector<std::string>& folders = {},
           const std::map<std::string, std::string>& links = {})
      : work_(std::move(work)), root_(work_.substr(0, work_.rfind('/'))) {
    for (const std::string& folder : folders) record_.names[folder] = kFolder;
    for (const auto& [name, bytes] : before)
      if (!links.contains(name)) record_.names[name] = Add(name, bytes);
    for (const auto& [name, first] : links) record_.names[name] = record_.names.at(first);
    live_names_ = record_.names;
  }
  // A call that failed changed nothing.
  void Take(const Call& call) {
    using Take = void (Recorder::*)(const Call&);
    // Each handler with the calls it reads, their 32-bit forms among them.
    static const std::map<std::string, Take> kCalls = {
        {"open", &Recorder::Opened}, {"openat", &Recorder::Opened},
        {"creat", &Recorder::Opened},
        {"write", &Recorder::Written}, {"pwrite64", &Recorder::Written},
        {"lseek", &Recorder::Sought}, {"_llseek", &Recorder::Sought},
        {"ftruncate", &Recorder::Truncated}, {"ftruncate64", &Recorder::Truncated},
        {"fsync", &Recorder::Flushed}, {"fdatasync", &Recorder::Flushed},
        {"close", &Recorder::Closed},
        {"unlink", &Recorder::Unlinked}, {"unlinkat", &Recorder::Unlinked},
        {"link", &Recorder::Linked}, {"linkat", &Recorder::Linked},
        {"rename", &Recorder::Renamed}, {"renameat", &Recorder::Renamed},
        {"renameat2", &Recorder::Renamed},
        {"mkdir", &Recorder::Made}, {"mkdirat", &Recorder::Made}};
    auto it = kCalls.find(call.name);
    if (it != kCalls.end() && Number(call.result) >= 0)
      (this->*it->second)(call);
  }
  const Recording& record() const { return record_; }
  Files Live() const {
    Files files;
    for (const auto& [name, file] : live_names_)
      if (file >= 0) files[name] = live_[file];
    return files;
  }

 private:
  struct Fd {
    int file = -1;  // -1: the folder `folder`
    uint64_t offset = 0;
    bool append = false;
    std::string folder = {};
  };

  int Add(const std::string& name, const std::string& bytes) {
    record_.before.push_back(bytes);
    live_.push_back(bytes);
    int file = static_cast<int>(live_.size()) - 1;
    record_.first_names[file] = name;
    return file;
  }
  // A name in the work folder, or with "../" in the folder above it; empty
  // for any other place.
  std::string Name(const std::string& path) const {
    if (path.rfind(work_ + "/", 0) == 0) {
      std::string name = path.substr(work_.size() + 1);
      return name.find('/') == std::string::npos ? name : "";
    }
    if (path.rfind(root_ + "/", 0) == 0) return "../" + path.substr(root_.size() + 1);
    // The run's current folder is the work folder.
    return path.find('/') == std::string::npos ? path : "";
  }
  // The folder at `path`, as FolderOf names it; false for any other place.
  bool FolderName(const std::string& path, std::string* folder) const {
    if (path == work_) return folder->clear(), true;
    if (path == root_) return *folder = "..", true;
    *folder = Name(path);
    return live_names_.contains(*folder) && live_names_.at(*folder) == kFolder;
  }
  // The `nth` path a folder call names; the *at calls name a folder
  // before each.
  std::string NameArg(const Call& call, int nth) const {
    bool at = call.name.ends_with("at") || call.name.ends_with("at2");
    return Name(call.Path(at ? 2 * nth + 1 : nth));
  }
  Fd* Tracked(const Call& call) {
    auto it = fds_.find(static_cast<int>(Number(call.args.at(0))));
    return it == fds_.end() ? nullptr : &it->second;
  }
  int FileOf(const Call& call) {
    Fd* fd = Tracked(call);
    return fd == nullptr ? -1 : fd->file;
  }
  void Record(Op op) {
    if (op.OnFolder()) ApplyToFolder(live_names_, op);
    if (op.file >= 0) ApplyToFile(live_[op.file], op);
    record_.ops.push_back(std::move(op));
  }

  void Opened(const Call& call) {
    int fd = static_cast<int>(Number(call.result));
    std::string path = Inside(call.result, '<', '>');
    std::string flags = call.name == "creat"
                            ? "O_CREAT|O_TRUNC"
                            : call.args.at(call.name == "openat" ? 2 : 1);
    if (std::string folder; FolderName(path, &folder)) {
      fds_[fd] = Fd{.folder = folder};
      return;
    }
    std::string name = Name(path);
    if (name.empty()) return;
    if (!live_names_.contains(name))
      Record({Op::kCreate, Add(name, ""), 0, "", name});
    else if (flags.find("O_TRUNC") != std::string::npos)
      Record({Op::kTruncate, live_names_.at(name), 0});
    fds_[fd] = {live_names_.at(name), 0,
                flags.find("O_APPEND") != std::string::npos};
  }
  void Written(const Call& call) {
    Fd* fd = Tracked(call);
    long long count = Number(call.result);
    if (fd == nullptr || fd->file < 0 || count == 0) return;
    EXPECT_EQ(call.args.at(1).back(), '"') << "strace cut a write short";
    uint64_t at = call.name == "pwrite64" ? Number(call.args.at(3))
                  : fd->append            ? live_[fd->file].size()
                                          : fd->offset;
    if (call.name == "write") fd->offset = at + count;
    Record({Op::kWrite, fd->file, at, call.Path(1).substr(0, count)});
  }
  void Sought(const Call& call) {
    if (Fd* fd = Tracked(call))
      fd->offset = call.name == "lseek"
                       ? Number(call.result)
                       : Number(Inside(call.args.at(2), '[', ']'));
  }
  void Truncated(const Call& call) {
    if (int file = FileOf(call); file >= 0)
      Record({Op::kTruncate, file,
              static_cast<uint64_t>(Number(call.args.at(1)))});
  }
  void Flushed(const Call& call) {
    if (Fd* fd = Tracked(call); fd != nullptr && fd->file < 0)
      Record({Op::kFlushFolder, -1, 0, "", fd->folder});
    else if (fd != nullptr)
      Record({Op::kFlushFile, fd->file});
  }
  void Closed(const Call& call) {
    if (Tracked(call) == nullptr) return;
    Record({Op::kClose, FileOf(call)});
    fds_.erase(static_cast<int>(Number(call.args.at(0))));
  }
  void Unlinked(const Call& call) {
    std::string name = NameArg(call, 0);
    if (!name.empty() &&
        call.args.back().find("AT_REMOVEDIR") == std::string::npos)
      Record({Op::kUnlink, -1, 0, "", name});
  }
  void Linked(const Call& call) {
    std::string from = NameArg(call, 0), to = NameArg(call, 1);
    if (live_names_.contains(from) && !to.empty())
      Record({Op::kLink, live_names_.at(from), 0, "", to});
  }
  void Renamed(const Call& call) {
    std::string from = NameArg(call, 0), to = NameArg(call, 1);
    if (!from.empty() && !to.empty())
      Record({Op::kRename, -1, 0, "", from, to});
  }
  void Made(const Call& call) {
    if (std::string name = NameArg(call, 0); !name.empty())
      Record({Op::kMakeFolder, -1, 0, "", name});
  }

  std::string work_, root_;
  Recording record_;
  std::map<std::string, int> live_names_;
  std::vector<std::string> live_;
  std::map<int, Fd> fds_;
};

// ------------------------------------------------------- the crash states

struct Variant {
  std::string how;
  std::string bytes;
};

std::string Applied(std::string data, const std::vector<const Op*>& ops,
                    size_t from, size_t to) {
  for (size_t i = from; i < to; ++i) ApplyToFile(data, *ops[i]);
  return data;
}

// From op `from` on, sizes only.
std::string SizesOnly(std::string data, const std::vector<const Op*>& ops,
                      size_t from) {
  for (size_t i = from; i < ops.size(); ++i) SizeOnly(data, *ops[i]);
  return data;
}

// The sectors' ends strictly inside a write; `coarse`, the first, the
// middle one and the last alone.
std::vector<uint64_t> SectorEnds(const Op& write, bool coarse) {
  std::vector<uint64_t> ends;
  for (uint64_t end = (write.at / kSector + 1) * kSector;
       end < write.at + write.bytes.size(); end += kSector)
    ends.push_back(end);
  if (coarse && ends.size() > 3) ends = {ends.front(), ends[ends.size() / 2], ends.back()};
  return ends;
}

// The ways the write `i` of `pending` can have reached the disk, the
// writes before it whole: in part (the rest lost, the rest as size only,
// or its own rest as size only and the later writes whole), or as size
// only (the rest lost, or whole).
void WaysOfOneWrite(const std::string& base,
                    const std::vector<const Op*>& pending, size_t i, bool coarse,
                    std::vector<Variant>& out) {
  const Op& write = *pending[i];
  std::string before = Applied(base, pending, 0, i);
  std::string what = "write " + std::to_string(i + 1) + " of " +
                     std::to_string(pending.size());
  for (uint64_t end : SectorEnds(write, coarse)) {
    std::string part = before;
    Put(part, write.at,
        std::string_view(write.bytes).substr(0, end - write.at));
    std::string to = " kept to " + std::to_string(end);
    out.push_back({what + to + ", the rest lost", part});
    out.push_back(
        {what + to + ", the rest zeros", SizesOnly(part, pending, i)});
    SizeOnly(part, write);
    out.push_back({what + to + ", its rest zeros, the rest kept",
                   Applied(part, pending, i + 1, pending.size())});
  }
  out.push_back({what + " and after as zeros", SizesOnly(before, pending, i)});
  std::string hole = before;
  SizeOnly(hole, write);
  out.push_back({what + " as zeros, the rest kept",
                 Applied(hole, pending, i + 1, pending.size())});
}

// What a file whose bytes `base` are on the disk may hold after the cut,
// with the writes and truncations `pending` not flushed.
std::vector<Variant> FileVariants(const std::string& base,
                                  const std::vector<const Op*>& pending, bool coarse) {
  std::vector<Variant> out = {{"", Applied(base, pending, 0, pending.size())}};
  if (pending.empty()) return out;
  out[0].how = "all kept";
  out.push_back({"all lost", base});
  for (size_t i = 0; i < pending.size(); ++i)
    if (pending[i]->kind == Op::kWrite) WaysOfOneWrite(base, pending, i, coarse, out);
  return out;
}

struct CrashState {
  std::string how;
  Files files = {};
  std::set<std::string> folders = {};  // made by the run and kept
  std::map<std::string, int> ids = {};  // the file each name of `files` is
};

// Every state a cut after the first `point` operations of `record` leaves,
// one at a time: the states of a run are far more bytes than the test
// should hold, and a large test process starts its programs slowly.
class Explorer {
 public:
  using Visit = std::function<void(const CrashState&)>;
  explicit Explorer(const Recording& record) : record_(record) {}

  void StatesAt(size_t point, const Visit& visit) const {
    std::map<std::string, Split> folders;
    for (size_t i = 0; i < point; ++i) {
      const Op& op = record_.ops[i];
      if (op.kind == Op::kFlushFolder) {
        Split& split = folders[op.name];
        split.flushed.insert(split.flushed.end(), split.pending.begin(),
                             split.pending.end());
        split.pending.clear();
      } else if (op.OnFolder()) {
        folders[FolderOf(op.name)].pending.push_back(&op);
      }
    }
    std::map<std::string, int> names = record_.names;
    for (const auto& [folder, split] : folders)
      for (const Op* op : split.flushed) ApplyToFolder(names, *op);
    WithEntries(point, {folders.begin(), folders.end()}, 0, names, "", visit);
  }

  // Models large writes coarsely: writes that each begin where the one
  // before ended as one, and a write by three of its sectors' ends alone.
  // Where the bytes are many, the states of every write and every sector's
  // end are far more than the test can try, and alike in all but where
  // they end.
  void SetCoarse() { coarse_ = true; }
  // Whether a cut after the first `point` operations is one the model
  // looks at: coarsely, none between two writes of one such run.
  bool Explored(size_t point) const {
    if (!coarse_ || point == 0 || point == record_.ops.size()) return true;
    const Op& before = record_.ops[point - 1];
    const Op& after = record_.ops[point];
    return !(before.kind == Op::kWrite && after.kind == Op::kWrite &&
             before.file == after.file && after.at == before.at + before.bytes.size());
  }

 private:
  struct Split {
    std::vector<const Op*> flushed, pending;
  };
  using Folders = std::vector<std::pair<std::string, Split>>;
  // Every first few of each folder's entries since its last flush, from
  // the `at`th folder on; then the files its names reach.
  void WithEntries(size_t point, const Folders& folders, size_t at,
                   std::map<std::string, int> names, const std::string& how,
                   const Visit& visit) const {
    if (at == folders.size()) return WithReachedFiles(point, names, how, visit);
    const auto& [folder, split] = folders[at];
    for (size_t kept = 0; kept <= split.pending.size(); ++kept) {
      if (kept > 0) ApplyToFolder(names, *split.pending[kept - 1]);
      // An entry that the states leave out makes none of its own.
      if (kept > 0 && LeftOut(split.pending[kept - 1]->name) &&
          (split.pending[kept - 1]->to.empty() || LeftOut(split.pending[kept - 1]->to)))
        continue;
      WithEntries(point, folders, at + 1, names,
                  how + (how.empty() ? "" : ", ") + "folder " +
                      (folder.empty() ? "work" : folder) + ": " + std::to_string(kept) +
                      " of " + std::to_string(split.pending.size()) + " entries",
                  visit);
    }
  }
  // A name whose folders are all there.
  static bool Reached(const std::map<std::string, int>& names, const std::string& name) {
    for (std::string folder = FolderOf(name); !folder.empty() && folder != "..";
         folder = FolderOf(folder))
      if (!names.contains(folder) || names.at(folder) != kFolder) return false;
    return true;
  }
  void WithReachedFiles(size_t point, const std::map<std::string, int>& names,
                        const std::string& how, const Visit& visit) const {
    CrashState state{how};
    std::map<int, std::vector<std::string>> by_file;
    for (const auto& [name, file] : names) {
      if (LeftOut(name) || !Reached(names, name)) continue;
      if (file == kFolder) {
        state.folders.insert(name);
        continue;
      }
      by_file[file].push_back(name);
      state.ids[name] = file;
    }
    const std::vector<std::pair<int, std::vector<std::string>>> files(by_file.begin(),
                                                                       by_file.end());
    WithFiles(point, files, state, visit);
  }
  // The operations on one thing (`of`: the folder or a file) among the
  // first `point`: those its last flush (`flush`) put on the disk, and
  // those after.
  template <typename Of, typename Flush>
  Split SplitAt(size_t point, Of of, Flush flush) const {
    Split split;
    for (size_t i = 0; i < point; ++i) {
      const Op& op = record_.ops[i];
      if (flush(op)) {
        split.flushed.insert(split.flushed.end(), split.pending.begin(),
                             split.pending.end());
        split.pending.clear();
      } else if (of(op)) {
        split.pending.push_back(&op);
      }
    }
    return split;
  }
  std::vector<Variant> VariantsOf(int file, size_t point) const {
    Split split = SplitAt(
        point, [&](const Op& op) { return op.OnFile(file); },
        [&](const Op& op) {
          return op.kind == Op::kFlushFile && op.file == file;
        });
    std::string base = record_.before[file];
    for (const Op* op : split.flushed) ApplyToFile(base, *op);
    if (!coarse_) return FileVariants(base, split.pending, false);
    // Writes that each begin where the one before ended are one write.
    std::vector<Op> joined;
    for (const Op* op : split.pending) {
      if (!joined.empty() && op->kind == Op::kWrite && joined.back().kind == Op::kWrite &&
          op->at == joined.back().at + joined.back().bytes.size())
        joined.back().bytes += op->bytes;
      else
        joined.push_back(*op);
    }
    std::vector<const Op*> pending;
    pending.reserve(joined.size());
    for (const Op& op : joined) pending.push_back(&op);
    return FileVariants(base, pending, true);
  }
  // `state` with every combination of the variants of `files`, each file
  // with all its names.
  void WithFiles(size_t point,
                 std::span<const std::pair<int, std::vector<std::string>>> files,
                 const CrashState& state, const Visit& visit) const {
    if (files.empty()) return visit(state);
    const auto& [file, names] = files.front();
    for (const Variant& v : VariantsOf(file, point)) {
      CrashState more = state;
      for (const std::string& name : names) more.files[name] = v.bytes;
      if (!v.how.empty()) more.how += "; " + names.front() + ": " + v.how;
      WithFiles(point, files.subspan(1), more, visit);
    }
  }

  const Recording& record_;
  bool coarse_ = false;
};

// --------------------------------------------------------------- the test

bool Present(const Sandbox& box, const std::string& name) {
  std::error_code ignored;
  return fs::exists(fs::symlink_status(box.Path(name), ignored));
}

// Under AddressSanitizer the test process grows large (freed memory is
// held back) and starts each program slowly: there every fourth state is
// tried, the same ones each time; every build without it tries them all.
#if defined(__SANITIZE_ADDRESS__)
constexpr size_t kEvery = 4;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr size_t kEvery = 4;
#else
constexpr size_t kEvery = 1;
#endif
#else
constexpr size_t kEvery = 1;
#endif

class PowerCut : public ::testing::Test {
 protected:
  void SetUp() override {
    if (target_.windows())
      GTEST_SKIP()
          << "strace records the system calls of the native program only";
    WriteFile(box_.Path("QRX.EXE"), "");
    WriteFile(box_.Path("killed"), kKilled);
    WriteFile(box_.Path("box"), kOld);
    WriteFile(box_.Path("box.snm"), "index");
  }

  // The folder's files by name.
  // The files of the work folder, and of the state folder beside it
  // ("../state/msglift/...").
  static Files Folder(const Sandbox& box) {
    Files files;
    for (const auto& entry : fs::directory_iterator(box.work()))
      files[entry.path().filename()] = ReadAll(entry.path());
    std::error_code none;
    for (const auto& entry : fs::recursive_directory_iterator(box.root() + "/state", none))
      if (entry.is_regular_file())
        files["../" + entry.path().lexically_relative(box.root()).string()] =
            ReadAll(entry.path());
    return files;
  }
  // The folders there are above the work folder, as Folder names them.
  static std::vector<std::string> FoldersAbove(const Sandbox& box) {
    std::vector<std::string> folders;
    std::error_code none;
    if (fs::is_directory(box.root() + "/state")) folders.push_back("../state");
    for (const auto& entry : fs::recursive_directory_iterator(box.root() + "/state", none))
      if (entry.is_directory())
        folders.push_back("../" + entry.path().lexically_relative(box.root()).string());
    return folders;
  }
  // Each name of `files` that is another name of a file named before it
  // (a hard link), with that first name.
  std::map<std::string, std::string> Links(const Files& files) const {
    std::map<std::string, std::string> links;
    std::map<std::pair<dev_t, ino_t>, std::string> first;
    for (const auto& [name, bytes] : files) {
      struct stat st;
      if (stat(box_.Path(name).c_str(), &st) != 0) continue;
      auto [at, made] = first.try_emplace({st.st_dev, st.st_ino}, name);
      if (!made) links[name] = at->second;
    }
    return links;
  }
  static bool HasJournal(const Files& state) {
    for (const auto& [name, bytes] : state)
      if (name.ends_with(".jnl")) return true;
    return false;
  }

  // One whole run of `message` under strace, which leaves the mailbox
  // `left`; the calls it made to its files.
  Recording Record(const std::string& message = "killed",
                   const std::string& left = kOld + kKilled + "\n") {
    Files before = Folder(box_);
    const std::vector<std::string> folders = FoldersAbove(box_);
    const std::string trace = box_.root() + "/trace";
    Launch l;
    // Each file descriptor with its path, and every byte written, as hex.
    l.argv = {"/usr/bin/strace",
              "-f",
              "-qq",
              "-yy",
              "-xx",
              "-s",
              "100000",
              "-e",
              "trace=%file,%desc",
              "-o",
              trace,
              std::getenv("MSGLIFT_BIN"),
              message,
              "box",
              "/NS"};
    l.cwd = box_.work();
    Outcome traced = RunToEnd(l);
    // The exit status is no guide: LeakSanitizer fails under ptrace.
    EXPECT_EQ(ReadAll(box_.Path("box")), left) << traced.err;
    Recorder recorder(fs::canonical(box_.work()), before, folders, Links(before));
    std::istringstream lines(ReadAll(trace));
    for (std::string line; std::getline(lines, line);) {
      EXPECT_EQ(line.find("unfinished"), std::string::npos)
          << line.substr(0, 80);
      if (Call call; ParseCall(line, &call)) recorder.Take(call);
    }
    // The record read back must give the folder the run left.
    EXPECT_TRUE(recorder.Live() == Folder(box_)) << "the trace was misread";
    return recorder.record();
  }

  // Every state a cut can leave, each once, with the first way it comes
  // about; the number of them.
  size_t Explore(
      const Recording& record, bool coarse,
      const std::function<void(const CrashState&, const std::string&)>& each) {
    std::set<size_t> seen;  // the states' hashes
    Explorer explorer(record);
    if (coarse) explorer.SetCoarse();
    for (size_t point = 0; point <= record.ops.size(); ++point) {
      if (!explorer.Explored(point)) continue;
      std::string after =
          point == 0
              ? "before the first operation"
              : "after " + Describe(record.ops[point - 1], record.first_names) +
                    " (" + std::to_string(point) + ")";
      explorer.StatesAt(point, [&](const CrashState& s) {
        if (seen.insert(Hash(s)).second) each(s, after + "; " + s.how);
      });
    }
    return seen.size();
  }

  static size_t Hash(const CrashState& state) {
    std::string all;
    for (const std::string& folder : state.folders) all.append(folder).append(1, '\0');
    for (const auto& [name, bytes] : state.files) {
      all.append(name).append(1, '\0');
      all.append(std::to_string(bytes.size())).append(1, '\0').append(bytes);
    }
    return std::hash<std::string>()(all);
  }

  // What is wrong after a cut left `state`; empty when nothing is. The
  // mailbox keeps its file across the cut, as a disk keeps the inode its
  // journal names: the recorded run's mailbox moves into the state's
  // folder and back.
  // Another name of the mailbox's file (a hard link) is linked to it
  // again.
  std::string AfterTheCut(const CrashState& state, bool procmail_first) const {
    Sandbox box;
    fs::rename(box_.Path("box"), box.Path("box"));
    for (const std::string& folder : state.folders) fs::create_directories(box.Path(folder));
    for (const auto& [name, bytes] : state.files) {
      if (name != "box" && state.ids.at(name) == state.ids.at("box")) {
        fs::create_hard_link(box.Path("box"), box.Path(name));
        continue;
      }
      fs::create_directories(fs::path(box.Path(name)).parent_path());
      WriteFile(box.Path(name), bytes);
    }
    std::string problem = Delivered(box, state.files, procmail_first);
    fs::rename(box.Path("box"), box_.Path("box"));
    return problem;
  }

  std::string Delivered(const Sandbox& box, const Files& state,
                        bool procmail_first) const {
    if (state.contains("box.snm") && state.at("box") != kOld && !HasJournal(state))
      return "the companion stays beside a changed mailbox with no journal";
    WriteFile(box.Path("next"), kNext);
    WriteFile(box.Path("agent"), kAgent);
    WriteFile(box.Path("rc"), ":0:\n" + box.Path("box") + "\n");
    if (procmail_first && !Procmail(box)) return "procmail failed";
    Clock::time_point start = Clock::now();
    Result r = target_.Run(box, "next box /NS");
    if (r.outcome.out != Lines({""}))
      return "the next run printed " + r.outcome.out;
    // The tool waits up to 10 s for a mailbox held elsewhere.
    if (Clock::now() - start > std::chrono::seconds(5))
      return "the next run waited";
    if (Present(box, "box.snm")) return "the companion stayed";
    if (Present(box, "box.lock") || Present(box, "twin.lock")) return "the lock stayed";
    if (!procmail_first && !Procmail(box)) return "procmail failed";
    return Judged(box, procmail_first);
  }

  static bool Procmail(const Sandbox& box, const std::string& message = "agent") {
    // procmail waits for the next second when the mailbox was read in this
    // one, so that its write leaves the mailbox newer than the last read.
    const struct timespec times[2] = {{0, 0}, {0, UTIME_OMIT}};
    utimensat(AT_FDCWD, box.Path("box").c_str(), times, 0);
    Launch l;
    l.argv = {"/bin/sh", "-c", "exec procmail -m \"$0\" < \"$1\"",
              box.Path("rc"), box.Path(message)};
    l.cwd = box.work();
    l.timeout_seconds = 30;
    return RunToEnd(l).exit_code == 0;
  }

  // The first of the messages delivered after the cut (or of `only`)
  // whose envelope line is not a line of its own (or is missing); empty
  // when there is none.
  static std::string Glued(const std::string& mbox,
                           const std::vector<const std::string*>& only = {&kNext, &kAgent}) {
    for (const std::string* m : only) {
      const std::string envelope = m->substr(0, m->find('\n') + 1);
      size_t at = mbox.find(envelope);
      if (at == std::string::npos) return "missing: " + envelope;
      if (at > 0 && mbox[at - 1] != '\n') return "glued to a line: " + envelope;
    }
    return "";
  }

  // Old mail, the killed message whole or not at all (or what `before_`
  // names instead), the next one and procmail's (which ends it with an
  // empty line), in their order, each starting a line of its own, and no
  // other file but those the test made.
  std::string Judged(const Sandbox& box, bool procmail_first) const {
    std::string mbox = ReadAll(box.Path("box"));
    if (mbox.compare(0, kOld.size(), kOld) != 0) return "old mail changed";
    if (std::string glued = Glued(mbox); !glued.empty()) return glued;
    std::string later = procmail_first ? kAgent + "\n" + kNext + "\n"
                                       : kNext + "\n" + kAgent + "\n";
    bool whole = false;
    for (const std::string& before : before_) whole |= mbox == before + later;
    if (!whole)
      return std::to_string(mbox.size()) + " bytes in the mailbox, " +
             std::to_string(kOld.size()) +
             " on: " + mbox.substr(kOld.size(), 60);
    for (const auto& entry : fs::directory_iterator(box.work())) {
      std::string name = entry.path().filename();
      if (name != "QRX.EXE" && name != "killed" && name != "box" &&
          name != "next" && name != "agent" && name != "rc" &&
          name != "other" && name != "second" && name != "twin" && name != "small")
        return name + " stayed";
    }
    std::error_code none;
    for (const auto& entry : fs::recursive_directory_iterator(box.journals(), none))
      return entry.path().filename().string() + " stayed in the state folder";
    return "";
  }

  // Every state a cut in the recorded run can leave, each handed to the next
  // run and procmail in both orders; `coarse`: a large write by three of
  // its sectors' ends.
  void ExpectEveryStateRepaired(const Recording& record, bool coarse = false) {
    std::vector<std::string> problems;
    size_t tried = 0;
    size_t states =
        Explore(record, coarse, [&](const CrashState& state, const std::string& how) {
          if (tried++ % kEvery != 0) return;
          for (bool procmail_first : {false, true}) {
            std::string problem = AfterTheCut(state, procmail_first);
            if (problem.empty()) continue;
            problems.push_back(how);
            problems.back()
                .append(procmail_first ? "; procmail first: " : ": ")
                .append(problem);
          }
        });
    tried = (states + kEvery - 1) / kEvery;
    std::cout << "power cut: " << record.ops.size() + 1 << " crash points, "
              << states << " states, " << tried << " of them tried, each then "
              << "delivered to by the next run and procmail in both orders\n";
    EXPECT_TRUE(problems.empty()) << problems.size() << " of " << 2 * tried
                                  << " went wrong, first: " << problems.front();
    for (size_t i = 1; i < problems.size() && i < 5; ++i)
      ADD_FAILURE() << problems[i];
  }

  // A run of the killed message ended by SIGKILL once its first chunk is
  // in, with no lock left behind it (none holds after a reboot).
  bool KillMidAppend() {
    const std::string trace = box_.root() + "/trace";
    Launch count;
    count.argv = {"/usr/bin/strace", "-qq", "-e", "trace=write", "-o", trace,
                  std::getenv("MSGLIFT_BIN"), "killed", "box", "/NS"};
    count.cwd = box_.work();
    RunToEnd(count);
    int nth = 0, writes = 0;
    std::istringstream lines(ReadAll(trace));
    for (std::string line; nth == 0 && std::getline(lines, line);)
      if (line.rfind("write(", 0) == 0 && ++writes > 0 &&
          line.find(", 32000) = 32000") != std::string::npos)
        nth = writes + 1;
    EXPECT_GT(nth, 0) << "no write of a whole chunk";
    WriteFile(box_.Path("box"), kOld);
    Launch kill = count;
    kill.argv.insert(kill.argv.begin() + 4,
                     {"-e", "inject=write:signal=SIGKILL:when=" + std::to_string(nth)});
    RunToEnd(kill);
    std::string left = ReadAll(box_.Path("box"));
    EXPECT_TRUE(left.size() > kOld.size() && left.size() <= kOld.size() + kKilled.size())
        << left.size() << " bytes in the mailbox";
    EXPECT_TRUE(Present(box_, "box.jnl"));
    fs::remove(box_.Path("box.lock"));
    return !HasFailure();
  }

  // What the mailbox may hold before the messages delivered after the cut.
  std::vector<std::string> before_ = {kOld, kOld + kKilled + "\n"};
  const Target& target_ = TheTarget();
  Sandbox box_;
};

// Beyond the model: a write kept to less than a sector (some devices tear
// within one), so that the fragment is shorter than its first piece and no
// piece of it verifies. Whatever the next run makes of it, the old mail
// stays, and the next message and procmail's are whole, the next run's on
// lines of its own: none is glued to the fragment's line. (procmail, first
// after the cut, appends to the fragment's line itself.)
TEST_F(PowerCut, WriteKeptToLessThanASectorGluesNothing) {
  if (!KillMidAppend()) return;
  const std::string journal = ReadAll(box_.Path("box.jnl"));
  for (size_t kept : {size_t{1}, size_t{4}, size_t{100}, size_t{300}}) {
    for (bool procmail_first : {false, true}) {
      SCOPED_TRACE("kept " + std::to_string(kept) + (procmail_first ? ", procmail first" : ""));
      Sandbox box;
      WriteFile(box.Path("QRX.EXE"), "");
      WriteFile(box.Path("box"), kOld + kKilled.substr(0, kept));
      WriteFile(box.Path("box.jnl"), journal);
      WriteFile(box.Path("next"), kNext);
      WriteFile(box.Path("agent"), kAgent);
      WriteFile(box.Path("rc"), ":0:\n" + box.Path("box") + "\n");
      if (procmail_first) {
        ASSERT_TRUE(Procmail(box));
      }
      Result r = target_.Run(box, "next box /NS");
      EXPECT_EQ(r.outcome.out, Lines({""}));
      if (!procmail_first) {
        ASSERT_TRUE(Procmail(box));
      }
      std::string mbox = ReadAll(box.Path("box"));
      EXPECT_EQ(mbox.compare(0, kOld.size(), kOld), 0) << "old mail changed";
      EXPECT_EQ(Glued(mbox, procmail_first ? std::vector<const std::string*>{&kNext}
                                           : std::vector<const std::string*>{&kNext, &kAgent}),
                "");
      EXPECT_NE(mbox.find(kNext), std::string::npos);
      EXPECT_NE(mbox.find(kAgent), std::string::npos);
      EXPECT_FALSE(Present(box, "box.jnl"));
    }
  }
}

TEST_F(PowerCut, EveryStateACutLeavesIsRepairedByTheNextRuns) {
  Recording record = Record();
  if (HasFailure()) return;
  ExpectEveryStateRepaired(record);
}

// The recorded run repairs a mailbox where another program delivered after
// a killed run's fragment: it saves that program's message in the journal,
// moves it down over the fragment and cuts the mailbox, then appends its
// own. A cut there that reaches the disk before the moved bytes would
// leave the fragment's start where that message belongs.
TEST_F(PowerCut, EveryStateACutLeavesInARepairThatMovesIsRepairedByTheNextRuns) {
  if (!KillMidAppend()) return;
  // procmail leaves the index as it was: it would stay whatever the run did.
  fs::remove(box_.Path("box.snm"));
  WriteFile(box_.Path("other"), kOther);
  WriteFile(box_.Path("rc"), ":0:\n" + box_.Path("box") + "\n");
  ASSERT_TRUE(Procmail(box_, "other"));
  fs::remove(box_.Path("rc"));
  WriteFile(box_.Path("second"), kSecond);
  Recording record = Record("second", kOld + kOther + "\n" + kSecond + "\n");
  if (HasFailure()) return;
  before_ = {kOld + kOther + "\n", kOld + kOther + "\n" + kSecond + "\n"};
  ExpectEveryStateRepaired(record);
}

// A mailbox of two names (a hard link) keeps its journal in the state
// folder, which the recorded run makes: the folder and its journal are
// lost to a cut unless each folder made is on the disk, with its entry in
// the folder above, before the first byte is appended.
TEST_F(PowerCut, EveryStateACutLeavesWithTheJournalInTheStateFolderIsRepairedByTheNextRuns) {
  fs::create_hard_link(box_.Path("box"), box_.Path("twin"));
  ASSERT_FALSE(fs::exists(box_.journals()));
  // One write: what this case adds lies in the folders.
  const std::string small = Message("killed", 100);
  WriteFile(box_.Path("small"), small);
  Recording record = Record("small", kOld + small + "\n");
  if (HasFailure()) return;
  before_ = {kOld, kOld + small + "\n"};
  ExpectEveryStateRepaired(record);
}

// The recorded run repairs a mailbox where another program's message of
// more than one window follows a killed run's fragment: the windows take
// turns in the journal's two places, each saved and flushed before it is
// written at its new place, and each written there and flushed before the
// next is saved over the one before it.
TEST_F(PowerCut, EveryStateACutLeavesInAMoveOfSeveralWindowsIsRepairedByTheNextRuns) {
  if (!KillMidAppend()) return;
  fs::remove(box_.Path("box.snm"));
  const std::string large = Message("other", 90000);  // past 1 MiB
  ASSERT_GT(large.size(), size_t{1} << 20);
  WriteFile(box_.Path("other"), large);
  WriteFile(box_.Path("rc"), ":0:\n" + box_.Path("box") + "\n");
  ASSERT_TRUE(Procmail(box_, "other"));
  fs::remove(box_.Path("rc"));
  WriteFile(box_.Path("second"), kSecond);
  Recording record = Record("second", kOld + large + "\n" + kSecond + "\n");
  if (HasFailure()) return;
  before_ = {kOld + large + "\n", kOld + large + "\n" + kSecond + "\n"};
  ExpectEveryStateRepaired(record, true);
}

}  // namespace
}  // namespace msglift::test
