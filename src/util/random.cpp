/*
 * Reads random bytes from the kernel's device and spells them as hexadecimal; a token is the two
 * steps chained, with a read's error text passed on unchanged.
 */
#include "util/random.hpp"

#include "util/process.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace castellavor {

Result<std::string> random_bytes(std::size_t count) {
    const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail("failed to open /dev/urandom: " + os_error_text(errno));
    std::string bytes(count, '\0');
    std::size_t filled = 0;
    // A read may give fewer bytes than asked, so the next one continues behind those already
    // filled; a count of 0 skips the loop.
    while (filled < count) {
        const ssize_t n = ::read(fd, bytes.data() + filled, count - filled);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // Built before close, which may overwrite errno.
            const std::string cause = n == 0 ? "failed to fill whole buffer" : os_error_text(errno);
            ::close(fd);
            return fail("failed to read /dev/urandom: " + cause);
        }
        filled += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return bytes;
}

std::string hex_lower(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    // Unsigned, so that the shift gives an index from 0 to 15 for high bytes too: 0xAF becomes
    // "af".
    for (unsigned char byte : bytes) {
        out += kDigits[byte >> 4];
        out += kDigits[byte & 0x0F];
    }
    return out;
}

Result<std::string> random_hex_token(std::size_t byte_count) {
    auto bytes = random_bytes(byte_count);
    if (!bytes) return fail(bytes.error());
    return hex_lower(*bytes);
}

}  // namespace castellavor
