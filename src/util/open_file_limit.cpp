/*
 * Lifts the process's soft descriptor limit to its hard limit through getrlimit and setrlimit.
 */
#include "util/open_file_limit.hpp"

#include "util/process.hpp"

#include <sys/resource.h>

#include <cerrno>

namespace castellavor {

Result<std::uint64_t> raise_open_file_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return fail(os_error_text(errno));
    // Going up to the hard limit needs no privilege; equal limits skip the call.
    if (limit.rlim_cur != limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return fail(os_error_text(errno));
    }
    return static_cast<std::uint64_t>(limit.rlim_cur);
}

}  // namespace castellavor
