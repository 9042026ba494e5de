#include "command_line.hpp"

#include "version.hpp"

namespace ambly {

const std::string_view kAmblyUsage =
    "Usage: ambly [ambly://join/CODE]\n"
    "       ambly --autostart on|off\n"
    "       ambly --quit\n"
    "       ambly --help | --version\n"
    "\n"
    "Ambly sits in the tray and offers a quick game in a small card while your AI coding agents\n"
    "work. Started again, it hands an ambly:// link to the copy that runs.\n"
    "\n"
    "  ambly://join/CODE    join the office CODE (an invite link; one from a relay's invite\n"
    "                       page names that relay too, and Ambly asks before it uses it)\n"
    "  --autostart on|off   start Ambly at login for this user, or not\n"
    "  --quit               end the running copy\n"
    "  -h, --help           show this help and exit\n"
    "  --version            show the version and exit\n"
    "\n"
    "The relay: AMBLY_RELAY_URL, or the line \"relay = wss://host\" in\n"
    "~/.config/" AMBLY_APP_ID "/ambly.conf. See ambly(1).\n";

CommandLineOutcome read_command_line(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    CommandLineOutcome outcome;
    const auto bad_use = [&](const std::string& why) {
        err << "ambly: " << why << "\n\n" << kAmblyUsage;
        outcome.exit_status = 2;
        return outcome;
    };
    if (args.size() < 2) return outcome;
    const std::string& first = args[1];
    if (first == "--help" || first == "-h") {
        out << kAmblyUsage;
        outcome.exit_status = 0;
        return outcome;
    }
    if (first == "--version") {
        out << product_name() << ' ' << product_version() << '\n';
        outcome.exit_status = 0;
        return outcome;
    }
    // "--autostart" checks its own value.
    if (first == "--autostart" || first.starts_with("--autostart=")) return outcome;
    if (first == "--quit") {
        if (args.size() > 2) return bad_use("--quit takes nothing after it");
        outcome.start = StartKind::quit;
        return outcome;
    }
    for (std::size_t i = 1; i < args.size(); ++i)
        if (args[i].size() > 1 && args[i].front() == '-') return bad_use("unknown option " + args[i]);
    return outcome;
}

}  // namespace ambly
