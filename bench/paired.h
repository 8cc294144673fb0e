// Paired measurement: several variants of one path (ours and its floors) run
// in turns inside every benchmark iteration, each timed alone, so that all of
// them meet the same state of a shared, busy machine and their ratio holds
// even when the machine's speed drifts. The starting variant rotates from one
// iteration to the next.
//
// Each variant's mean time per call is reported as the counter NAME_ns; the
// benchmark's own time is that of the whole turn and is not a figure.
#pragma once

#include <benchmark/benchmark.h>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

struct variant {
    std::string name;
    std::function<void()> run;    // one timed batch of calls
    std::function<void()> before; // untimed, before each batch; may be empty
};

inline void run_paired(benchmark::State &state, const std::vector<variant> &variants,
                       double calls_per_batch)
{
    std::vector<double> total(variants.size(), 0.0);
    size_t turn = 0;
    for (auto _ : state) {
        for (size_t k = 0; k < variants.size(); k++) {
            const variant &v = variants[(turn + k) % variants.size()];
            if (v.before)
                v.before();
            auto t0 = std::chrono::steady_clock::now();
            v.run();
            auto t1 = std::chrono::steady_clock::now();
            total[(turn + k) % variants.size()] +=
                std::chrono::duration<double, std::nano>(t1 - t0).count();
        }
        turn++;
    }
    for (size_t i = 0; i < variants.size(); i++)
        state.counters[variants[i].name + "_ns"] =
            total[i] / (double)state.iterations() / calls_per_batch;
}
