// Which processors each simulated device of a benchmark runs on, taken from
// VESK_BENCH_CPUS: device 0's processors before the bar, device 1's after
// it, each a list separated by commas ("0|8", "0,1|8,9"). Unset, the
// scheduler places every thread where it likes.
//
// Two devices are two machines, but here they share one guest, and on a
// virtual machine the round trip between two threads depends on which two
// processors they land on (one measurement gave 22 us on one pair and 53 us
// on another). Left to the scheduler, the bare exchange and the engine may
// run on different pairs, so a run's ratio partly measures where they
// landed. With each device on processors of its own, both run on the same
// ones, and what is left of the spread is the code's and the machine's.
#pragma once

#include <sched.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace vesk_bench {

// The processor list of device (0 or 1) in spec; false when it names none.
inline bool parseDeviceCpus(const std::string& spec, int device, cpu_set_t* set) {
    const size_t bar = spec.find('|');
    if (bar == std::string::npos || (device != 0 && device != 1)) return false;
    const std::string part = device == 0 ? spec.substr(0, bar) : spec.substr(bar + 1);
    CPU_ZERO(set);
    int count = 0;
    size_t at = 0;
    while (at < part.size()) {
        char* end = nullptr;
        const long cpu = strtol(part.c_str() + at, &end, 10);
        if (end == part.c_str() + at || cpu < 0 || cpu >= CPU_SETSIZE) return false;
        CPU_SET(static_cast<int>(cpu), set);
        ++count;
        at = static_cast<size_t>(end - part.c_str());
        if (at < part.size() && part[at] != ',') return false;
        ++at;
    }
    return count > 0;
}

// Confines the calling process (and every thread it starts from now on) to
// device's processors when VESK_BENCH_CPUS names them; false only when the
// setting is there but cannot be applied.
inline bool pinDevice(int device) {
    const char* spec = getenv("VESK_BENCH_CPUS");
    if (spec == nullptr || *spec == '\0') return true;
    cpu_set_t set;
    if (!parseDeviceCpus(spec, device, &set) || sched_setaffinity(0, sizeof set, &set) != 0) {
        fprintf(stderr, "VESK_BENCH_CPUS=\"%s\": cannot place device %d\n", spec, device);
        return false;
    }
    return true;
}

// A line for the figures saying where the devices ran.
inline void printPlacement() {
    const char* spec = getenv("VESK_BENCH_CPUS");
    if (spec == nullptr || *spec == '\0') {
        printf("devices on any processor (VESK_BENCH_CPUS unset)\n");
    } else {
        printf("devices on processors %s (VESK_BENCH_CPUS)\n", spec);
    }
}

}  // namespace vesk_bench
