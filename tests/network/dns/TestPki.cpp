#include "TestPki.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace quilvex::testing {
namespace fs = std::filesystem;

namespace {

void run(const std::string& cmd) {
    // Output is discarded; any nonzero exit throws with the command text.
    if (std::system((cmd + " >/dev/null 2>&1").c_str()) != 0) throw std::runtime_error("failed: " + cmd);
}

void makeCa(const fs::path& dir, const std::string& name) {
    run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj '/CN=" + name +
        "' -keyout " + (dir / (name + ".key")).string() + " -out " + (dir / (name + ".pem")).string());
}

void makeLeaf(const fs::path& dir, const std::string& name, const std::string& ip, const std::string& ca) {
    auto key = (dir / (name + ".key")).string(), csr = (dir / (name + ".csr")).string(),
         pem = (dir / (name + ".pem")).string(), ext = (dir / (name + ".ext")).string();
    // The extension file is written in every case but is read only by the CA-signed path below.
    std::ofstream(ext) << "subjectAltName=IP:" << ip << "\nbasicConstraints=CA:FALSE\n";
    // An empty CA name means the leaf signs itself, with the address put in by -addext instead.
    if (ca.empty()) {
        run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj '/CN=" + name +
            "' -addext subjectAltName=IP:" + ip + " -keyout " + key + " -out " + pem);
        return;
    }
    run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj '/CN=" + name + "' -keyout " +
        key + " -out " + csr);
    // -CAcreateserial creates a serial file beside the CA files on first use.
    run("openssl x509 -req -days 2 -in " + csr + " -CA " + (dir / (ca + ".pem")).string() + " -CAkey " +
        (dir / (ca + ".key")).string() + " -CAcreateserial -extfile " + ext + " -out " + pem);
}

}  // namespace

TestPki TestPki::create(const fs::path& dir) {
    // The CAs must exist before the leaves that read their key and certificate.
    makeCa(dir, "ca");
    makeCa(dir, "otherca");
    makeLeaf(dir, "server", "127.0.0.1", "ca");
    makeLeaf(dir, "wrongname", "127.0.0.2", "ca");
    makeLeaf(dir, "selfsigned", "127.0.0.1", "");
    TestPki p;
    p.caCert = dir / "ca.pem";
    p.otherCaCert = dir / "otherca.pem";
    p.serverCert = dir / "server.pem";
    p.serverKey = dir / "server.key";
    p.wrongNameCert = dir / "wrongname.pem";
    p.wrongNameKey = dir / "wrongname.key";
    p.selfSignedCert = dir / "selfsigned.pem";
    p.selfSignedKey = dir / "selfsigned.key";
    return p;
}

std::uint16_t freeUdpAndTcpPort() {
    // Each try binds TCP to port 0 to get a number, then tries UDP on that same number.
    for (int i = 0; i < 50; ++i) {
        int t = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ::bind(t, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::getsockname(t, reinterpret_cast<sockaddr*>(&a), &len);
        // The same number must be free for UDP too.
        int u = ::socket(AF_INET, SOCK_DGRAM, 0);
        bool ok = ::bind(u, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(u);
        ::close(t);
        // Both sockets are already closed, so the number is only free at this moment, not
        // reserved.
        if (ok) return ntohs(a.sin_port);
    }
    throw std::runtime_error("no free port");
}

}  // namespace quilvex::testing
