// quilvexctl conf: checks a configuration text and prints it in its normal form.
#include "Command.h"

#include "ConfigFile.h"
#include "tunnel-config/text/ConfigText.h"

#include <iostream>
#include <iterator>
#include <sstream>
#include <string>

namespace {

// Takes exactly "check" or "check FILE". The text comes from FILE through readConfigFile, or
// otherwise from all of standard input. It is parsed into a configuration and written back out by
// configText, so the output is the normalised text. A ParseError prints its description and exits
// 1.
int confMain(const quilvexctl::Args& args) {
    if (args.empty() || args[0] != "check" || args.size() > 2) return quilvexctl::usageError("conf");
    std::string text;
    if (args.size() == 2) {
        auto read = quilvexctl::readConfigFile(args[1]);
        if (!read) {
            // Any failed read gives this one message, so it names both limits readConfigFile
            // enforces rather than a cause.
            std::cerr << "error: cannot read " << args[1] << ": not a regular file of at most "
                      << quilvexctl::kMaxConfigFileSize << " bytes\n";
            return 1;
        }
        text = std::move(*read);
    } else {
        text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    }
    try {
        const auto configuration = quilvex::parseConfigText(text);
        std::cout << quilvex::configText(configuration);
        // A failed write to standard output, such as a closed pipe, exits 1 instead of reporting
        // success.
        return std::cout.flush() ? 0 : 1;
    } catch (const quilvex::TunnelConfiguration::ParseError& e) {
        std::cerr << "error: " << e.description() << '\n';
        return 1;
    }
}

}  // namespace

QUILVEXCTL_GROUP("conf",
                 "quilvexctl conf check [FILE]      check a tunnel configuration file (default: standard input), print it normalised\n",
                 confMain);
