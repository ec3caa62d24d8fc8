// Microbenchmarks of the text operations on inputs of one copy chunk
// (32000 bytes), in bytes of input per second.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "base/text.h"

namespace {

constexpr size_t kChunk = 32000;

// Mail-like lines of about 40 bytes, words separated by single spaces.
std::string MailChunk() {
  static const char* const words[] = {"the",   "message", "reader",  "of",
                                      "spool", "a",       "mailbox", "news"};
  std::string text;
  unsigned state = 12345;
  size_t line = 0;
  while (text.size() < kChunk) {
    state = state * 1103515245u + 12345u;
    text += words[(state >> 16) % 8];
    line = line > 40 ? 0 : line + 8;
    text += line == 0 ? '\n' : ' ';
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
