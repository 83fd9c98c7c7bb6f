/*
 * Counts processors for sizing work: the scheduler's affinity mask is asked first, and the
 * standard library's figure stands in when that gives 0.
 */
#include "util/processors.hpp"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <thread>

namespace castellavor {

std::uint32_t affinity_cpu_count() {
    // The mask doubles while the kernel answers EINVAL: with 3000 possible processors, 1024 and
    // 2048 fail and 4096 fits.
    for (int cpus = 1024; cpus <= (1 << 22); cpus *= 2) {
        cpu_set_t* set = CPU_ALLOC(cpus);
        if (!set) return 0;
        const std::size_t size = CPU_ALLOC_SIZE(cpus);
        const int status = ::sched_getaffinity(0, size, set);
        // Saved before CPU_FREE, which may change errno.
        const int error = errno;
        const int count = status == 0 ? CPU_COUNT_S(size, set) : 0;
        CPU_FREE(set);
        if (status == 0) return static_cast<std::uint32_t>(count);
        if (error != EINVAL) return 0;  // EINVAL: the kernel's mask is larger than ours
    }
    return 0;
}

std::size_t usable_processors() {
    if (const std::uint32_t allowed = affinity_cpu_count(); allowed > 0) return allowed;
    return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace castellavor
