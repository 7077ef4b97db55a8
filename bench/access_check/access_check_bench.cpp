// The access check runs before every page call: an admitted and a refused call, against the bare
// identifier lookup that any check needs as the baseline. Goal: at most 50 ns median for an admitted call.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

#include "config/access_table.h"
#include "config/build_settings.h"

namespace {

using vorla::config::AccessTable;
using vorla::config::CallOrigin;

const AccessTable& table() {
  static const AccessTable t = std::move(*vorla::config::build_access_table(vorla::config::PRODUCTION_BASE_URL));
  return t;
}

CallOrigin production() { return {false, vorla::url::Url::parse("https://app.vorla.com/desktop")->origin()}; }

void baseline_lookup(benchmark::State& state) {
  const AccessTable& t = table();
  for (auto _ : state) benchmark::DoNotOptimize(t.allowed("plugin:opener|open_url"));
}

// Production page in a child window opening a link: three remote entries scanned, one admitted.
void admitted(benchmark::State& state) {
  const AccessTable& t = table();
  const CallOrigin origin = production();
  for (auto _ : state) {
    auto result = t.check("plugin:opener|open_url", "child-275c81be1b0172e2", "child-275c81be1b0172e2", origin);
    if (result.empty()) state.SkipWithError("refused");
    benchmark::DoNotOptimize(result);
  }
}

// Production page asking for a window query granted to local pages only.
void refused(benchmark::State& state) {
  const AccessTable& t = table();
  const CallOrigin origin = production();
  for (auto _ : state) {
    auto result = t.check("plugin:window|inner_size", "main", "main", origin);
    if (!result.empty()) state.SkipWithError("admitted");
    benchmark::DoNotOptimize(result);
  }
}

BENCHMARK(baseline_lookup)->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(admitted)->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(refused)->Repetitions(9)->ReportAggregatesOnly(true);

// Keeps the medians so that the ratios to the baseline can be printed after the run.
class MedianReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs)
      if (run.aggregate_name == "median")
        medians_[run.run_name.function_name] = {run.GetAdjustedRealTime(), run.GetAdjustedCPUTime()};
    ConsoleReporter::ReportRuns(runs);
  }
  struct Median {
    double real_ns, cpu_ns;
  };
  const std::map<std::string, Median>& medians() const { return medians_; }

 private:
  std::map<std::string, Median> medians_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto& m = reporter.medians();
  // CPU time is printed beside wall time: on a shared machine the latter mostly measures the neighbours.
  if (const auto base = m.find("baseline_lookup"); base != m.end() && base->second.cpu_ns > 0) {
    for (const auto& [name, t] : m)
      std::printf("%-16s median %7.1f ns wall %7.1f ns cpu  %5.2fx baseline (cpu)  goal <= 50 ns\n", name.c_str(),
                  t.real_ns, t.cpu_ns, t.cpu_ns / base->second.cpu_ns);
  }
  benchmark::Shutdown();
  return 0;
}
