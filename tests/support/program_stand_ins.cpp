#include "support/program_stand_ins.hpp"

#include <sys/stat.h>

#include <cstdlib>

namespace castellavor::testing {

std::string StandInDir::add(const std::string& name, const std::string& script) const {
    const std::string path = dir_.file(name);
    write_text_file(path, script);
    ::chmod(path.c_str(), 0755);
    return path;
}

std::string StandInDir::path_first() const {
    const char* path = std::getenv("PATH");
    // Without a PATH, the usual system directories still follow.
    return dir_.path() + ":" + (path ? path : "/usr/bin:/bin");
}

}  // namespace castellavor::testing
