#include "app/Application.h"

#include "platform/Bundle.h"

#include <iostream>
#include <string>

namespace quilvex {

int applicationMain(int argc, char** argv) {
    auto bundle = Bundle::main();
    for (const char* option : {"--version", "--buildnumber"}) {
        for (int i = 1; i < argc; ++i) {
            if (std::string(argv[i]) != option) continue;
            auto value = bundle->infoString(std::string(option) == "--version" ? "CFBundleShortVersionString"
                                                                              : "CFBundleVersion");
            if (value) {
                std::cout << *value << std::endl;
                return 0;
            }
        }
    }
    return 0;
}

}  // namespace quilvex
