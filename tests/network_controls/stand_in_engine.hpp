#pragma once

// A stand-in source-address engine of our own (the real one cannot be installed here), written
// from what the service expects of it: it keeps its arguments, its standard input and its
// environment beside itself ("args", "request", "env") and answers with whatever the test left
// there ("reply" on standard output, "stderr", "exit" status; nothing and 0 when absent). While a
// file "hold" lies there it does not answer, as a slow engine would not. With a file "helper"
// there it first starts a program of its own that stays (a sleep), its pid in "helper.pid".

#include "support/test_support.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <string_view>

namespace castellavor::testing {

constexpr std::string_view kStandInEngine = R"sh(#!/bin/sh
here=$(dirname "$0")
printf '%s\n' "$@" > "$here/args"
cat > "$here/request"
env > "$here/env"
if [ -f "$here/helper" ]; then sleep 600 & echo $! > "$here/helper.pid.tmp"; mv "$here/helper.pid.tmp" "$here/helper.pid"; fi
while [ -f "$here/hold" ]; do sleep 0.05; done
[ -f "$here/stderr" ] && cat "$here/stderr" >&2
[ -f "$here/reply" ] && cat "$here/reply"
exit "$(cat "$here/exit" 2>/dev/null || echo 0)"
)sh";

inline void install_stand_in_engine(const std::string& path) {
    write_text_file(path, kStandInEngine);
    ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
}

}  // namespace castellavor::testing
