// Runs the front page server of a bundle for load tests: prints the port, serves until its
// standard input closes.  fpserver_serve BUNDLE_DIR [THREADS]
#include "platform/Bundle.h"
#include "platform/Queue.h"
#include "web/fpserver/FPServer.h"

#include <chrono>
#include <iostream>
#include <string>
#include <thread>

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: fpserver_serve BUNDLE_DIR [THREADS]\n";
        return 2;
    }
    unsigned threads = argc > 2 ? static_cast<unsigned>(std::stoul(argv[2])) : 1;
    auto queues = std::make_shared<quilvex::AsioQueues>(1);
    quilvex::FPServer server(std::make_shared<quilvex::Bundle>(argv[1]), queues, threads);
    server.start();
    for (int i = 0; i < 100 && !server.port(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!server.port()) {
        std::cerr << "fpserver_serve: the server did not start\n";
        return 1;
    }
    std::cout << *server.port() << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    server.stop();
    queues->shutdown();
    return 0;
}
