// Microbenchmarks of the text operations on inputs of one copy chunk
// (kAppendWrite bytes), in bytes of input per second.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "base/replace_engine.h"
#include "base/text.h"
#include "handoff/journal.h"

namespace {

constexpr size_t kChunk = msglift::kAppendWrite;

// Mail-like lines of `line_size` / 2 to 3 `line_size` / 2 bytes, evenly
// spread as bench/genmail.c makes them, words separated by single spaces.
std::string MailChunk(size_t line_size = 40) {
  static const char* const words[] = {"the",   "message", "reader",  "of",
                                      "spool", "a",       "mailbox", "news"};
  std::string text;
  unsigned state = 12345;
  auto next = [&state] {
    state = state * 1103515245u + 12345u;
    return (state >> 16) & 0x7fff;
  };
  while (text.size() < kChunk) {
    size_t end = text.size() + line_size - line_size / 2 +
                 next() % (2 * (line_size / 2) + 1) - 1;
    while (text.size() < end) {
      text += words[next() % 8];
      text += ' ';
    }
    text.resize(end);
    text += '\n';
  }
  text.resize(kChunk);
  return text;
}

// Occurrences of `delimiter`, non-overlapping, plus one.
size_t FieldCount(const std::string& text, const std::string& delimiter) {
  size_t fields = 1;
  for (size_t at = text.find(delimiter); at != std::string::npos;
       at = text.find(delimiter, at + delimiter.size()))
    ++fields;
  return fields;
}

void Report(benchmark::State& state, size_t bytes) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void BM_ReplaceAllLineEnds(benchmark::State& state) {
  const std::string text = MailChunk();
  for (auto _ : state)
    benchmark::DoNotOptimize(msglift::ReplaceAll(text, "\n", "\r\n"));
  Report(state, text.size());
}
BENCHMARK(BM_ReplaceAllLineEnds);

// One chunk widened by each path into storage reused from chunk to chunk,
// as the OE hand-off does. Lines of about 40 bytes, and of about 25 (more
// line ends per byte).
void BM_WidenPath(benchmark::State& state, msglift::engine::Path path,
                  size_t line) {
  if (!msglift::engine::Runs(path)) return state.SkipWithError("not here");
  const std::string text = MailChunk(line);
  std::string storage(2 * text.size(), '\0');
  for (auto _ : state) {
    benchmark::DoNotOptimize(msglift::engine::ReplaceByte(
        path, text, '\n', "\r\n", storage.data()));
    benchmark::ClobberMemory();
  }
  Report(state, text.size());
}
BENCHMARK_CAPTURE(BM_WidenPath, avx512_lines40, msglift::engine::Path::kAvx512, 40);
BENCHMARK_CAPTURE(BM_WidenPath, avx2_lines40, msglift::engine::Path::kAvx2, 40);
BENCHMARK_CAPTURE(BM_WidenPath, sse2_lines40, msglift::engine::Path::kSse2, 40);
BENCHMARK_CAPTURE(BM_WidenPath, plain_lines40, msglift::engine::Path::kPlain, 40);
BENCHMARK_CAPTURE(BM_WidenPath, avx512_lines25, msglift::engine::Path::kAvx512, 25);
BENCHMARK_CAPTURE(BM_WidenPath, avx2_lines25, msglift::engine::Path::kAvx2, 25);
BENCHMARK_CAPTURE(BM_WidenPath, sse2_lines25, msglift::engine::Path::kSse2, 25);
BENCHMARK_CAPTURE(BM_WidenPath, plain_lines25, msglift::engine::Path::kPlain, 25);

// A chunk without any LF: the count alone decides, nothing is built.
void BM_ReplaceAllNoMatch(benchmark::State& state) {
  const std::string text(kChunk, 'x');
  for (auto _ : state)
    benchmark::DoNotOptimize(msglift::ReplaceAll(text, "\n", "\r\n"));
  Report(state, text.size());
}
BENCHMARK(BM_ReplaceAllNoMatch);

void BM_ReplaceAllTwoBytes(benchmark::State& state) {
  const std::string text = MailChunk();
  for (auto _ : state)
    benchmark::DoNotOptimize(msglift::ReplaceAll(text, "e ", "E_"));
  Report(state, text.size());
}
BENCHMARK(BM_ReplaceAllTwoBytes);

// The last field: every delimiter of the chunk is passed over first.
void BM_FieldAtLast(benchmark::State& state) {
  const std::string text = MailChunk();
  const int32_t last = static_cast<int32_t>(FieldCount(text, " "));
  for (auto _ : state)
    benchmark::DoNotOptimize(msglift::FieldAt(text, " ", last));
  Report(state, text.size());
}
BENCHMARK(BM_FieldAtLast);

void BM_FieldAtLastTwoBytes(benchmark::State& state) {
  const std::string text = MailChunk();
  const int32_t last = static_cast<int32_t>(FieldCount(text, "e "));
  for (auto _ : state)
    benchmark::DoNotOptimize(msglift::FieldAt(text, "e ", last));
  Report(state, text.size());
}
BENCHMARK(BM_FieldAtLastTwoBytes);

// "?" never occurs: the whole chunk is scanned.
void BM_FindTextAbsent(benchmark::State& state) {
  const std::string text = MailChunk();
  for (auto _ : state)
    benchmark::DoNotOptimize(msglift::FindText(text, "?", 1));
  Report(state, text.size());
}
BENCHMARK(BM_FindTextAbsent);

void BM_FindTextAbsentWord(benchmark::State& state) {
  const std::string text = MailChunk();
  for (auto _ : state)
    benchmark::DoNotOptimize(msglift::FindText(text, "newsreader", 1));
  Report(state, text.size());
}
BENCHMARK(BM_FindTextAbsentWord);

}  // namespace

BENCHMARK_MAIN();
