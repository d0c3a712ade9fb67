// Byte-array conversions on the hot paths of the transport: text to bytes and back in ASCII and
// UTF-8, numbers to and from bytes, and copies between arrays.
#include <benchmark/benchmark.h>

#include <string>

#include "transport/core/bytes.h"
#include "transport/core/text_encoding.h"

using namespace vrn;

namespace {

// Letters a to z repeat, so the result is exactly n one-byte characters; that is why the ASCII
// benchmarks can report state.range(0) as their byte count.
std::string AsciiText(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>('a' + i % 26));
  return s;
}

// Mostly ASCII with a two-byte and a three-byte character every 16 characters.
std::string Utf8Text(size_t n) {
  // Whole 18-byte units (13 letters, then 2 and 3 bytes) are appended until n is reached, so no
  // character is cut but the text can run over: 16 gives 18 bytes, 1024 gives 1026.
  std::string s;
  while (s.size() < n) s += "abcdefghijklm\xC3\xA9\xE2\x82\xAC";
  return s;
}

void BM_TextToBytes_ASCII(benchmark::State& state) {
  const std::string text = AsciiText(static_cast<size_t>(state.range(0)));
  const auto& enc = SharedASCIIEncoding();
  for (auto _ : state) benchmark::DoNotOptimize(TextToBytes(text, enc));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_TextToBytes_UTF8(benchmark::State& state) {
  const std::string text = Utf8Text(static_cast<size_t>(state.range(0)));
  const auto& enc = SharedUTF8Encoding();
  for (auto _ : state) benchmark::DoNotOptimize(TextToBytes(text, enc));
  // Counts the real text size, since Utf8Text may return more than the requested length.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_BytesToText_ASCII(benchmark::State& state) {
  const TIdBytes bytes = TextToBytes(AsciiText(static_cast<size_t>(state.range(0))));
  const auto& enc = SharedASCIIEncoding();
  for (auto _ : state) benchmark::DoNotOptimize(BytesToText(bytes, enc));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_BytesToText_UTF8(benchmark::State& state) {
  const auto& enc = SharedUTF8Encoding();
  const TIdBytes bytes = TextToBytes(Utf8Text(static_cast<size_t>(state.range(0))), enc);
  for (auto _ : state) benchmark::DoNotOptimize(BytesToText(bytes, enc));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

void BM_NumbersToBytesAndBack(benchmark::State& state) {
  UInt64 v = 0x0102030405060708ull;
  for (auto _ : state) {
    TIdBytes b = UInt64ToBytes(v);
    // The sum feeds the next pass, so no conversion can be skipped or hoisted out of the loop.
    // With exact round trips the first pass adds 0x0708 (the low 16 bits) and 1, giving
    // 0x0102030405060E11.
    v = ReadUInt64At(b) + ReadUInt16At(UInt16ToBytes(static_cast<Word>(v))) + ReadUInt32At(UInt32ToBytes(1));
    benchmark::DoNotOptimize(v);
  }
}

void BM_BytesStoreAndRead(benchmark::State& state) {
  // 14 bytes hold the three stores side by side: 2 at offset 0, 8 at offset 2, 4 at offset 10.
  TIdBytes frame(14, 0);
  UInt64 v = 1;
  for (auto _ : state) {
    BytesStoreUInt16(static_cast<Word>(v), frame, 0);
    BytesStoreUInt64(v, frame, 2);
    BytesStoreUInt32(static_cast<Cardinal>(v), frame, 10);
    // Reading back the value just stored doubles v (1, 2, 4), which ties each pass to the one
    // before.
    v += ReadUInt64At(frame, 2);
    benchmark::DoNotOptimize(frame.data());
  }
}

void BM_BytesCopy(benchmark::State& state) {
  const TIdBytes src(static_cast<size_t>(state.range(0)), 0x5A);
  // The 16 extra bytes make room for the destination offset: a 64-byte source fills 16 to 79 of
  // 80.
  TIdBytes dst(src.size() + 16);
  for (auto _ : state) {
    BytesCopy(src, 0, dst, 16, static_cast<Integer>(src.size()));
    benchmark::DoNotOptimize(dst.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_BytesAppend(benchmark::State& state) {
  const TIdBytes chunk(static_cast<size_t>(state.range(0)), 0x5A);
  for (auto _ : state) {
    // Starts empty on every pass, so the growth over eight appends is part of the measured time.
    TIdBytes acc;
    for (int i = 0; i < 8; ++i) BytesAppend(acc, chunk);
    benchmark::DoNotOptimize(acc.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0) * 8);
}

}  // namespace

BENCHMARK(BM_TextToBytes_ASCII)->Arg(16)->Arg(1024);
BENCHMARK(BM_TextToBytes_UTF8)->Arg(16)->Arg(1024);
BENCHMARK(BM_BytesToText_ASCII)->Arg(16)->Arg(1024);
BENCHMARK(BM_BytesToText_UTF8)->Arg(16)->Arg(1024);
// Takes no Arg because the body never reads state.range.
BENCHMARK(BM_NumbersToBytesAndBack);
BENCHMARK(BM_BytesStoreAndRead);
BENCHMARK(BM_BytesCopy)->Arg(64)->Arg(16384);
BENCHMARK(BM_BytesAppend)->Arg(256);

BENCHMARK_MAIN();
