#include "local_utilities.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "atomic_file.hpp"
#include "unicode_text.hpp"

namespace ambly {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMinimumTokenBytes = 16;

bool os_random_from_device(unsigned char* out, std::size_t size) {
    const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = ::read(fd, out + got, size - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return got == size;
}

void os_random(unsigned char* out, std::size_t size) {
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = ::getrandom(out + got, size - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (got == size || os_random_from_device(out, size)) return;
    // A guessable token would let any local program drive the card; refusing is the only safe answer.
    throw std::runtime_error("no operating-system random source");
}

}  // namespace

std::string make_hook_token() {
    unsigned char bytes[16];
    os_random(bytes, sizeof bytes);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string token;
    token.reserve(2 * sizeof bytes);
    for (const unsigned char b : bytes) {
        token += kHex[b >> 4];
        token += kHex[b & 0x0F];
    }
    return token;
}

std::string hook_token(const std::optional<fs::path>& data_folder) {
    if (!data_folder) return make_hook_token();
    const fs::path file = *data_folder / kHookTokenFile;
    if (const auto stored = read_whole_file(file); stored && is_valid_utf8(*stored)) {
        const std::string_view trimmed = trim_white_space(*stored);
        if (trimmed.size() >= kMinimumTokenBytes) return std::string(trimmed);
    }
    std::string token = make_hook_token();
    std::error_code ec;
    fs::create_directories(*data_folder, ec);
    // The token lets its holder raise the card, so only the user may read it.
    replace_file(file, token, fs::perms::owner_read | fs::perms::owner_write);
    return token;
}

void log_event(const std::optional<fs::path>& data_folder, std::string_view line) {
    if (!data_folder) return;
    std::error_code ec;
    fs::create_directories(*data_folder, ec);
    const int fd = ::open((*data_folder / kUsageLogFile).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return;
    std::string record(line);
    for (char& c : record) {
        if (c == '\n') c = ' ';
    }
    record += '\n';
    // One write per record, so records from concurrent writers never interleave mid-line.
    std::string_view rest = record;
    while (!rest.empty()) {
        const ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::close(fd);
}

const char* host_os() {
#if defined(_WIN32)
    return "windows";
#elif defined(__APPLE__)
    return "macos";
#else
    return "linux";
#endif
}

}  // namespace ambly
