// CPU per host of the certificate probe against a loopback TLS server, beside a bare OpenSSL
// probe doing the same two handshakes (the yardstick), measured in the same run. Only the
// probing thread's CPU is counted: the server runs in the same process on other threads.
//
//   bench_probe [hosts=200] [rounds=3]

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "kit/net/probe.h"
#include "tests/support/certs.h"
#include "tests/support/tls_server.h"

namespace {

double thread_cpu_ms() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// The yardstick: what bench/yardstick/tlsprobe.c does per host, as plainly as OpenSSL allows.
struct Bare {
    SSL_CTX* read = SSL_CTX_new(TLS_client_method());
    SSL_CTX* verify = SSL_CTX_new(TLS_client_method());
    Bare() {
        SSL_CTX_set_verify(read, SSL_VERIFY_NONE, nullptr);
        SSL_CTX_set_verify(verify, SSL_VERIFY_PEER, nullptr);
        SSL_CTX_set_default_verify_paths(verify);
    }
    ~Bare() {
        SSL_CTX_free(read);
        SSL_CTX_free(verify);
    }
    bool handshake(int port, bool check) const {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        SSL* ssl = SSL_new(check ? verify : read);
        // SSL_set_tlsext_host_name written out (the macro casts the C way).
        SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                 const_cast<char*>("localhost"));
        if (check) {
            SSL_set1_host(ssl, "localhost");
        }
        SSL_set_fd(ssl, fd);
        ok = ok && SSL_connect(ssl) == 1;
        if (ok && !check) {
            X509* cert = SSL_get1_peer_certificate(ssl);
            GENERAL_NAMES* gens = static_cast<GENERAL_NAMES*>(
                X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
            GENERAL_NAMES_free(gens);
            X509_free(cert);
        }
        if (ok) {
            SSL_shutdown(ssl);
        }
        SSL_free(ssl);
        close(fd);
        ERR_clear_error();
        return ok;
    }
};

}  // namespace

int main(int argc, char** argv) {
    const int hosts = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    test::trust_test_roots();
    test::TlsServer server({.chain = test::pki().valid_chain()});
    const Bare bare;
    // Warm both up: the first call loads the trust store and the providers.
    kit::net::certificate("127.0.0.1", server.port(), 10.0);
    bare.handshake(server.port(), true);

    std::vector<double> ours, theirs;
    for (int r = 0; r < rounds; ++r) {
        double t0 = thread_cpu_ms();
        int failed = 0;
        for (int i = 0; i < hosts; ++i) {
            failed += kit::net::certificate("localhost", server.port(), 10.0).trusted ? 0 : 1;
        }
        ours.push_back((thread_cpu_ms() - t0) / hosts);
        t0 = thread_cpu_ms();
        for (int i = 0; i < hosts; ++i) {
            failed +=
                bare.handshake(server.port(), false) && bare.handshake(server.port(), true) ? 0 : 1;
        }
        theirs.push_back((thread_cpu_ms() - t0) / hosts);
        if (failed != 0) {
            std::fprintf(stderr, "%d probes failed\n", failed);
            return 1;
        }
    }
    std::sort(ours.begin(), ours.end());
    std::sort(theirs.begin(), theirs.end());
    const double a = ours[ours.size() / 2];
    const double b = theirs[theirs.size() / 2];
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    std::printf(
        "hosts=%d rounds=%d  certificate(): %.3f ms CPU/host  bare OpenSSL: %.3f ms "
        "CPU/host  ratio %.2f  (medians; peak RSS of the whole process %ld KB)\n",
        hosts, rounds, a, b, a / b, ru.ru_maxrss);
    return 0;
}
