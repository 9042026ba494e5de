#pragma once

namespace ambly {

// Makes this executable the current user's handler of "ambly" links: a desktop entry with the
// scheme's MIME type, then xdg-mime. Every failure is ignored.
void register_link_scheme();

}  // namespace ambly
