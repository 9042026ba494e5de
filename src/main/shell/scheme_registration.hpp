#pragma once

namespace ambly {

// Makes sure "ambly" links reach this executable. A copy run from a build tree writes a per-user
// desktop entry with the scheme's MIME type, then runs xdg-mime. An installed copy relies on the
// packaged entry of the same name and removes a per-user one a build tree wrote earlier, which
// would hide the packaged one. Every failure is ignored.
void register_link_scheme();

}  // namespace ambly
