#pragma once

#include <string>

#include "core/host_context.hpp"

namespace ambly {

// Puts the text on the system clipboard; does nothing when there is none.
void copy_text(const std::string& text);

// The clipboard's text, at most 200 characters; empty when there is no text or no clipboard.
std::string read_clipboard();

// Adds copy_text and read_clipboard.
void register_clipboard_commands(HostContext& ctx);

}  // namespace ambly
