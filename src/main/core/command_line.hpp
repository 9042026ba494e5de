#pragma once

// `ambly`'s own command line, read before anything needs a display: help, version and bad use
// are answered here, so they work on a console, over ssh and in scripts.

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "desktop_entries.hpp"

namespace ambly {

// What `ambly --help` prints: it ends naming this copy's own guide (a build tree's README, or the
// installed one and the manual page).
std::string ambly_usage(const InstallDocs& docs);

// What the rest of the start does with the arguments.
enum class StartKind {
    app,   // start (or hand a link to the running copy)
    quit,  // "--quit": end the running copy, which needs no window
    menu,  // "--menu": the running copy offers the tray's choices in its card (else a plain start)
};

// Reads `args` (program path first). "--help"/"-h" and "--version" print on `out` and give 0;
// any other option but "--autostart …", "--quit" and "--menu" prints the usage on `err` and gives 2.
// Otherwise nothing is printed and the start goes on (arguments that are not one ambly:// link
// are ignored there, as a desktop may pass other things).
struct CommandLineOutcome {
    std::optional<int> exit_status;  // set: end now with this status
    StartKind start = StartKind::app;
};
CommandLineOutcome read_command_line(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                                     const InstallDocs& docs);

// Why this start refuses to run as root ("" when it is not root or is told to go on): the web
// engine that shows the card refuses root unless its sandbox is switched off, and a page running
// unsandboxed with root's rights is not worth a game. `euid` is the effective user id.
std::string root_refusal(unsigned euid, const Environment& env);

}  // namespace ambly
