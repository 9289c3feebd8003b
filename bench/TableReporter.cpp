/*
 * Collects finished benchmark runs as rows and prints them as one table once all are in. The wait
 * is needed because a row's ideal, efficiency and reference can come from another row of the same
 * scenario, which may run later. ReportRuns fills m_rows, splitting each benchmark's name and
 * arguments into columns; Finalize then looks up sibling rows through Find and formats every line.
 * A dash stands for a value that is absent, both on screen and as a test inside Finalize.
 */
#include "TableReporter.h"

#include <sched.h>

#include <algorithm>
#include <iostream>
#include <thread>

#include <fmt/format.h>

namespace Ferrolink::Bench {
namespace {

// The choice is made before rounding, so 99.996 prints as "100.00" while 100 prints as "100".
std::string Number(double value) {
    return value >= 100 ? fmt::format("{:.0f}", value) : fmt::format("{:.2f}", value);
}

std::string Counter(const std::map<std::string, double>& counters, const std::string& name) {
    const auto found = counters.find(name);
    return found == counters.end() ? "-" : Number(found->second);
}

// "min:1/max:3" into "1:3".
std::string Range(const std::string& args) {
    // For "min:1/max:3" min is 0 and max is 5: one character from index 4 gives "1", and the rest
    // from index 10 gives "3".
    const auto min = args.find("min:");
    const auto max = args.find("/max:");
    if (min == std::string::npos || max == std::string::npos)
        return "-";
    return args.substr(min + 4, max - min - 4) + ":" + args.substr(max + 5);
}

std::string Pretty(std::string scenario) {
    std::replace(scenario.begin(), scenario.end(), '_', ' ');
    return scenario;
}

// Counts the CPUs in the affinity mask, which can be fewer than the machine has; 0 means that the
// mask could not be read.
int AvailableCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 0;
}

}  // namespace

bool TableReporter::ReportContext(const Context& context) {
    std::string load;
    for (double value : context.cpu_info.load_avg)
        load += fmt::format(" {:.2f}", value);
    GetOutputStream() << fmt::format(
        "Machine: {} CPUs, {} available to this process, hardware_concurrency {}; load "
        "average{}\n",
        context.cpu_info.num_cpus, AvailableCpus(), std::thread::hardware_concurrency(),
        load.empty() ? " unknown" : load);
    // Returning false here would keep the benchmarks from running.
    return true;
}

void TableReporter::ReportRuns(const std::vector<Run>& runs) {
    for (const Run& run : runs) {
        const bool repeated = run.repetitions > 1;
        // Repeated benchmarks contribute only their median aggregate, others their plain iteration
        // run. Means, deviations and single repetitions are skipped, as extra rows with the same
        // scenario and variant would confuse Find.
        if (repeated ? run.run_type != Run::RT_Aggregate || run.aggregate_name != "median"
                     : run.run_type != Run::RT_Iteration) {
            continue;
        }
        Row row;
        const std::string& name = run.run_name.function_name;
        // "2_fast_producer/reference" splits into scenario and variant at the first slash. Without
        // a slash, npos makes substr take the whole name and the variant becomes "bridge".
        const auto slash = name.find('/');
        row.scenario = name.substr(0, slash);
        row.variant = slash == std::string::npos ? "bridge" : name.substr(slash + 1);
        row.range = Range(run.run_name.args);
        if (const auto at = run.run_name.iterations.find(':'); at != std::string::npos) {
            row.frames = run.run_name.iterations.substr(at + 1);
        }
        for (const auto& [counter, value] : run.counters)
            row.counters[counter] = value.value;
        // A failed run still gets a row, so that Finalize shows its message instead of leaving it
        // out.
        if (run.error_occurred)
            row.error = run.error_message;
        GetErrorStream() << "  measured " << run.benchmark_name() << '\n';
        m_rows.push_back(std::move(row));
    }
}

// Returns the first match, or null. The pointer refers into m_rows and holds only until another
// row is added; Finalize adds none.
const TableReporter::Row* TableReporter::Find(const std::string& scenario,
                                              const std::string& variant) const {
    for (const Row& row : m_rows) {
        if (row.scenario == scenario && row.variant == variant)
            return &row;
    }
    return nullptr;
}

void TableReporter::Finalize() {
    std::ostream& out = GetOutputStream();
    constexpr const char* kLine = "{:<22} {:<17} {:>5} {:>12} {:>8} {:>10} {:>10}  {}\n";
    out << fmt::format(kLine, "scenario", "run", "range", "ns per frame", "ideal", "efficiency",
                       "reference", "notes");
    for (const Row& row : m_rows) {
        const auto nsPerFrame = row.counters.find("ns_per_frame");
        // Also guards the later uses of nsPerFrame->second, which need the counter to be present.
        if (!row.error.empty() || nsPerFrame == row.counters.end()) {
            out << fmt::format(kLine, Pretty(row.scenario), row.variant, row.range, "-", "-", "-",
                               "-", "failed: " + row.error);
            continue;
        }
        std::string ideal = Counter(row.counters, "ideal_ns");
        std::string efficiency = Counter(row.counters, "efficiency");
        // Without a fixed ideal, the one-thread limit of the scenario is the ideal.
        if (const Row* limit = Find(row.scenario, "limit");
            ideal == "-" && row.variant != "limit" && limit != nullptr &&
            limit->counters.contains("ns_per_frame")) {
            // With a limit of 50 ns and a row at 200 ns, ideal becomes "50.00" and efficiency 50 /
            // 200 = "0.25", replacing any efficiency counter. The limit row is not compared with
            // itself.
            const double limitNs = limit->counters.at("ns_per_frame");
            ideal = Number(limitNs);
            efficiency = Number(limitNs / nsPerFrame->second);
        }
        std::string reference = "-";
        // Only bridge rows show the reference time; other variants keep the dash.
        if (const Row* queue = Find(row.scenario, "reference");
            row.variant == "bridge" && queue != nullptr &&
            queue->counters.contains("ns_per_frame")) {
            reference = Number(queue->counters.at("ns_per_frame"));
        }
        std::string notes;
        // The first matching branch wins, so a row with allocation counters shows those even if a
        // later test would match too.
        if (row.counters.contains("allocs_per_frame")) {
            notes = fmt::format("{} frames: {} allocations and {} frees per frame, growth {}",
                                row.frames, Counter(row.counters, "allocs_per_frame"),
                                Counter(row.counters, "frees_per_frame"),
                                Counter(row.counters, "growth"));
        } else if (row.scenario == "6_stop_latency") {
            notes = "StopStream while the producer waits for room";
        } else if (row.scenario == "6_seek_latency") {
            notes = "Seek until the first frame read after it";
        } else if (row.counters.contains("memcpy_ns")) {
            notes = "1920x1080; floors: memcpy " + Counter(row.counters, "memcpy_ns") +
                    ", libyuv " + Counter(row.counters, "libyuv_ns");
        } else if (row.scenario == "0_wake-up") {
            notes = "condition-variable round trip between two threads (two wake-ups)";
        }
        out << fmt::format(kLine, Pretty(row.scenario), row.variant, row.range,
                           Number(nsPerFrame->second), ideal, efficiency, reference, notes);
    }
    out.flush();
}

}  // namespace Ferrolink::Bench
