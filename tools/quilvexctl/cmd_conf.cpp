// quilvexctl conf: checks a configuration text and prints it in its normal form.
#include "Command.h"

#include "tunnel-config/text/ConfigText.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>

namespace {

int confMain(const quilvexctl::Args& args) {
    if (args.empty() || args[0] != "check" || args.size() > 2) return quilvexctl::usageError("conf");
    std::string text;
    if (args.size() == 2) {
        // A folder opens like a file and then fails every read (as an exception from the
        // stream): say so plainly instead.
        std::error_code ec;
        if (std::filesystem::is_directory(args[1], ec)) {
            std::cerr << "error: cannot read " << args[1] << ": " << std::strerror(EISDIR) << '\n';
            return 1;
        }
        std::ifstream in(args[1], std::ios::binary);
        if (!in) {
            std::cerr << "error: cannot read " << args[1] << ": " << std::strerror(errno) << '\n';
            return 1;
        }
        try {
            text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        } catch (const std::ios_base::failure&) {
            in.setstate(std::ios::badbit);
        }
        if (in.bad()) {
            std::cerr << "error: cannot read " << args[1] << '\n';
            return 1;
        }
    } else {
        text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    }
    try {
        const auto configuration = quilvex::parseConfigText(text);
        std::cout << quilvex::configText(configuration);
        return std::cout.flush() ? 0 : 1;
    } catch (const quilvex::TunnelConfiguration::ParseError& e) {
        std::cerr << "error: " << e.description() << '\n';
        return 1;
    }
}

}  // namespace

QUILVEXCTL_GROUP("conf",
                 "quilvexctl conf check [FILE]      check a wg-quick configuration (default: standard input), print it normalised\n",
                 confMain);
