// Micro-benchmarks of the text-mode reader and the merge, in memory.
#include <benchmark/benchmark.h>

#include <string>

#include "merge.h"
#include "testing.h"

// n entries of about ten bytes, CR LF (or LF alone), in order; odd or
// even ones only.
static std::string makelist(int n, int parity, bool lf = false) {
  const char *eol = lf ? "\n" : "\r\n";
  std::string s = std::string("#header") + eol;
  char w[32];
  for (int i = parity; i < 2 * n; i += 2) {
    int k = std::snprintf(w, sizeof w, "w%09d%s", i, eol);
    s.append(w, static_cast<std::size_t>(k));
  }
  return s;
}

static void BM_readlines(benchmark::State &state) {
  const std::string list = makelist(static_cast<int>(state.range(0)), 0);
  for (auto _ : state) {
    textin in(from(list));
    std::size_t n = 0;
    for (cursor at = in.cursorat(in.nextline()); at.next();) ++n;
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * list.size()));
}
BENCHMARK(BM_readlines)->Arg(100000);

static void BM_mergelists(benchmark::State &state) {
  const bool lf = state.range(1) != 0;
  const std::string m = makelist(static_cast<int>(state.range(0)), 0, lf);
  const std::string p = makelist(static_cast<int>(state.range(0)), 1, lf);
  for (auto _ : state) {
    textin mi(from(m)), pi(from(p));
    std::size_t written = 0;
    textout out([&](const char *, std::size_t n) { return written += n, true; });
    mergelists(mi, pi, out);
    flush(out);
    benchmark::DoNotOptimize(written);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * (m.size() + p.size())));
}
// Lists saved as CR LF, then with bare LFs.
BENCHMARK(BM_mergelists)->Args({100000, 0})->Args({100000, 1});

BENCHMARK_MAIN();
