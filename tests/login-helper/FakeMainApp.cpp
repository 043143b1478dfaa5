// Stands in for the main application in the login helper's tests. Appends one line to the
// file named by QUILVEX_FAKE_APP_LOG: its arguments and whether it leads its own session.
// Then waits for end of input on standard input, so a test can keep it running.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
    std::string line = "quilvex";
    for (int i = 1; i < argc; ++i) line += std::string(" ") + argv[i];
    line += getsid(0) == getpid() ? " session-leader\n" : " same-session\n";
    if (const char* log = std::getenv("QUILVEX_FAKE_APP_LOG")) {
        int fd = open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd >= 0) {
            (void)!write(fd, line.data(), line.size());
            close(fd);
        }
    }
    char buf[64];
    while (read(STDIN_FILENO, buf, sizeof buf) > 0) {
    }
    return 0;
}
