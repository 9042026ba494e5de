#include "atomic_file.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace ambly {
namespace fs = std::filesystem;

namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

std::error_code write_all(int fd, std::string_view content) {
    while (!content.empty()) {
        const ssize_t n = ::write(fd, content.data(), content.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return last_error();
        }
        content.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// A name no other writer picks: the original's name hidden behind a dot, with a random suffix.
fs::path temporary_beside(const fs::path& target) {
    unsigned char bytes[6] = {};
    if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
        // The suffix only has to avoid collisions, which O_EXCL turns into an error anyway.
        const auto pid = static_cast<unsigned>(::getpid());
        for (std::size_t i = 0; i < sizeof bytes; ++i) bytes[i] = static_cast<unsigned char>(pid >> (i * 3));
    }
    char suffix[13];
    for (std::size_t i = 0; i < sizeof bytes; ++i) std::snprintf(suffix + 2 * i, 3, "%02x", bytes[i]);
    return target.parent_path() / ("." + target.filename().string() + "." + suffix + ".tmp");
}

// Makes the rename itself durable; a failure here no longer endangers either version of the file.
void sync_folder(const fs::path& folder) {
    const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

}  // namespace

std::optional<std::string> read_whole_file(const fs::path& path, std::error_code* error) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (error) *error = last_error();
        return std::nullopt;
    }
    std::string content;
    char buffer[8192];
    while (true) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            if (error) *error = last_error();
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        content.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return content;
}

std::error_code replace_file(const fs::path& path, std::string_view content, std::optional<fs::perms> mode) {
    fs::path target = path;
    std::error_code ec;
    if (fs::is_symlink(path, ec)) {
        const fs::path resolved = fs::canonical(path, ec);
        if (!ec) target = resolved;
    }

    struct stat original {};
    const bool existed = ::stat(target.c_str(), &original) == 0;
    // A rename would replace a file its owner made read-only; refuse as writing in place would.
    if (existed && ::access(target.c_str(), W_OK) != 0) return last_error();

    const fs::path temporary = temporary_beside(target);
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return last_error();

    std::error_code failure;
    if (mode) {
        if (::fchmod(fd, static_cast<mode_t>(*mode)) != 0) failure = last_error();
    } else if (existed) {
        if (::fchmod(fd, original.st_mode & 07777) != 0) failure = last_error();
    }
    if (!failure && existed && (original.st_uid != ::geteuid() || original.st_gid != ::getegid())) {
        // Only root may hand a file to another user; anyone else keeps the file as their own.
        [[maybe_unused]] const int ignored = ::fchown(fd, original.st_uid, original.st_gid);
    }
    if (!failure) failure = write_all(fd, content);
    if (!failure && ::fsync(fd) != 0) failure = last_error();
    if (::close(fd) != 0 && !failure) failure = last_error();
    if (!failure && ::rename(temporary.c_str(), target.c_str()) != 0) failure = last_error();

    if (failure) {
        ::unlink(temporary.c_str());
        return failure;
    }
    sync_folder(target.parent_path());
    return {};
}

}  // namespace ambly
