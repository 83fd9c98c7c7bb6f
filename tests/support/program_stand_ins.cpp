#include "support/program_stand_ins.hpp"

#include <sys/stat.h>

namespace castellavor::testing {

void StandInDir::add(const std::string& name, const std::string& script) const {
    const std::string path = dir_.file(name);
    write_text_file(path, script);
    ::chmod(path.c_str(), 0755);
}

std::string StandInDir::path_first() const {
    const char* path = std::getenv("PATH");
    return dir_.path() + ":" + (path ? path : "/usr/bin:/bin");
}

std::pair<std::string, std::string> no_local_iperf_servers(const StandInDir& stand_ins) {
    stand_ins.add("iperf3", "#!/bin/sh\necho 'iperf3 is left out of this test' >&2\nexit 1\n");
    return {"PATH", stand_ins.path_first()};
}

}  // namespace castellavor::testing
