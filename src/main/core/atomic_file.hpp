#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace ambly {

// Reads a whole file; nothing when it cannot be opened or read (`error` then says why).
std::optional<std::string> read_whole_file(const std::filesystem::path& path, std::error_code* error = nullptr);

// Replaces the file's content so that a reader, a crash or a full disk sees either the old content
// or the new, never a mixture: the bytes go to a temporary file beside it, are flushed to disk, and
// the temporary file is renamed over the original. The file gets `mode` when given; otherwise an
// existing file keeps its permissions and a new one gets the usual mode under the umask. An existing
// file keeps its owner where the process may set it.
// A symbolic link is followed, so the file it points at is replaced and the link stays.
// Returns the failure, after which the original is untouched and no temporary file remains.
std::error_code replace_file(const std::filesystem::path& path, std::string_view content,
                             std::optional<std::filesystem::perms> mode = std::nullopt);

}  // namespace ambly
