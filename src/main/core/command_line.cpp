#include "command_line.hpp"

#include "version.hpp"

namespace ambly {

std::string ambly_usage(const InstallDocs& docs) {
    std::string usage =
        "Usage: ambly [ambly://join/CODE]\n"
        "       ambly --menu\n"
        "       ambly --autostart on|off\n"
        "       ambly --quit\n"
        "       ambly --help | --version\n"
        "\n"
        "Ambly sits in the tray and offers a quick game in a small card while your AI coding agents\n"
        "work. Started again, it hands an ambly:// link to the copy that runs, or opens its card with\n"
        "the tray's choices.\n"
        "\n"
        "  ambly://join/CODE    join the office CODE (an invite link; one from a relay's invite\n"
        "                       page names that relay too, and Ambly asks before it uses it)\n"
        "  --menu               open the running copy's card with the tray's choices (for desktops\n"
        "                       without a tray)\n"
        "  --autostart on|off   start Ambly at login for this user, or not\n"
        "  --quit               end the running copy\n"
        "  -h, --help           show this help and exit\n"
        "  --version            show the version and exit\n"
        "\n"
        "The relay: AMBLY_RELAY_URL, or the line \"relay = wss://host\" in\n"
        "~/.config/" AMBLY_APP_ID "/ambly.conf.\n";
    usage += "See " + std::string(docs.manual ? "ambly(1) and " : "") + docs.readme.string() + ".\n";
    return usage;
}

std::string root_refusal(unsigned euid, const Environment& env) {
    if (euid != 0 || env.text("QTWEBENGINE_DISABLE_SANDBOX").value_or("").size() > 0) return {};
    return "ambly: not starting as root. Ambly shows its card in a web engine that runs pages only inside its "
           "sandbox, and the sandbox refuses root (without it, a page would run with all of root's rights). "
           "Run ambly as your own user, without sudo: Ambly only ever needs your own files.\n";
}

CommandLineOutcome read_command_line(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                                     const InstallDocs& docs) {
    CommandLineOutcome outcome;
    const auto bad_use = [&](const std::string& why) {
        err << "ambly: " << why << "\n\n" << ambly_usage(docs);
        outcome.exit_status = 2;
        return outcome;
    };
    if (args.size() < 2) return outcome;
    const std::string& first = args[1];
    if (first == "--help" || first == "-h") {
        out << ambly_usage(docs);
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
    if (first == "--menu") {
        if (args.size() > 2) return bad_use("--menu takes nothing after it");
        outcome.start = StartKind::menu;
        return outcome;
    }
    for (std::size_t i = 1; i < args.size(); ++i)
        if (args[i].size() > 1 && args[i].front() == '-') return bad_use("unknown option " + args[i]);
    return outcome;
}

}  // namespace ambly
