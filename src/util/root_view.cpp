#include "util/root_view.hpp"

#include "util/path_guard.hpp"
#include "util/process.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace castellavor {

std::optional<RootView> RootView::of_root(const std::string& root_link) {
    UniqueFd root(::open(root_link.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!root.valid()) return std::nullopt;
    return RootView(std::move(root));
}

UniqueFd RootView::open(std::string_view path, int flags) const {
    const std::string text(path);
    if (text.empty() || text.find('\0') != std::string::npos) {
        errno = EINVAL;
        return UniqueFd();
    }
    if (!root_.valid()) return UniqueFd(::open(text.c_str(), flags | O_CLOEXEC));
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
    how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
    const long fd = ::syscall(SYS_openat2, root_.get(), text.c_str(), &how, sizeof how);
    if (fd >= 0 || errno != ENOSYS) return UniqueFd(static_cast<int>(fd));
    // A kernel without openat2: from the root still, though an absolute link then leads out of it.
    const std::size_t relative = text.find_first_not_of('/');
    return UniqueFd(::openat(root_.get(), relative == std::string::npos ? "." : text.c_str() + relative,
                             flags | O_CLOEXEC));
}

std::optional<struct stat> RootView::stat(std::string_view path, bool follow) const {
    const UniqueFd file = open(path, O_PATH | (follow ? 0 : O_NOFOLLOW));
    struct stat info {};
    if (!file.valid() || ::fstat(file.get(), &info) != 0) return std::nullopt;
    return info;
}

Result<std::string> RootView::read_file(std::string_view path, std::uint64_t max_bytes) const {
    // O_NONBLOCK: a FIFO in its place must not hang the reader; it is refused as no regular file.
    const UniqueFd file = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (!file.valid()) return fail(os_error_text(errno));
    return read_open_regular_file_at_most(file.get(), max_bytes);
}

}  // namespace castellavor
