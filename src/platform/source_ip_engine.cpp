#include "platform/source_ip_engine.hpp"

#include "util/files.hpp"
#include "util/process.hpp"
#include "util/random.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace castellavor {
namespace {

Status key_write_failure(int error_number) {
    return fail("failed to write source ip engine key: " + os_error_text(error_number));
}

}  // namespace

Status ensure_source_ip_engine_key(const std::string& data_dir) {
    const std::string path = join_path(data_dir, ".engine.key");
    struct stat existing {};
    if (::lstat(path.c_str(), &existing) == 0) return ok();

    auto key = random_hex_token(24);
    if (!key) return fail(key.error());
    const std::string contents = *key + "\n";

    // O_EXCL: never follow or replace anything that appeared at the path meanwhile.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return errno == EEXIST ? ok() : key_write_failure(errno);
    // A half-written key would be kept for ever, so a failed write removes the file again.
    auto abandon = [&](int error_number) {
        ::close(fd);
        ::unlink(path.c_str());
        return key_write_failure(error_number);
    };
    if (int error_number = write_whole_and_sync(fd, contents, 0600)) return abandon(error_number);
    if (::close(fd) != 0) {
        const int error_number = errno;
        ::unlink(path.c_str());
        return key_write_failure(error_number);
    }
    return ok();
}

}  // namespace castellavor
