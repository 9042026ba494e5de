#pragma once

#include <string_view>

namespace ambly {

// The name of the hook listener's socket in the user's runtime folder ($XDG_RUNTIME_DIR), shared by
// the listener and the hook program.
inline constexpr std::string_view kHookSocketName = AMBLY_APP_ID ".hook";

}  // namespace ambly
