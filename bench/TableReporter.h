// Prints the benchmark results as one table at the end: scenario, range, ns
// per frame, ideal (the fixed one, or else the scenario's one-thread limit),
// efficiency, reference (the reference queue of the same scenario) and the
// scenario's own counters. With repetitions it shows the medians. Each
// finished run is named on the error stream while the benchmarks go on, so
// that a long run shows progress.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace Ferrolink::Bench {

class TableReporter final : public benchmark::BenchmarkReporter {
  public:
    bool ReportContext(const Context& context) override;
    void ReportRuns(const std::vector<Run>& runs) override;
    void Finalize() override;

  private:
    struct Row {
        std::string scenario;  // e.g. "2_fast_producer"
        std::string variant;   // bridge, reference, limit, ...
        std::string range;     // "1:3", or "-"
        std::string frames;    // fixed iteration count, if any
        std::map<std::string, double> counters;
        std::string error;
    };

    const Row* Find(const std::string& scenario, const std::string& variant) const;

    std::vector<Row> m_rows;  // in the order the benchmarks ran
};

}  // namespace Ferrolink::Bench
