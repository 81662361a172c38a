// What the deeper look at a certificate costs: the probe (and, for a leaf that names a
// responder, the OCSP query) over loopback servers in a child process, so only the prober's own
// CPU is counted, threads included. One row per path, CPU and wall per host, medians of rounds.
//
//   bench_depth_paths [hosts=50] [rounds=5]
//
// plain       one address, nothing stapled, no responder named (the plain farm's case)
// two-agree   two addresses (127.0.0.1 and 127.0.0.2) presenting the same certificate
// two-differ  two addresses presenting different certificates
// stapled     one address with a stapled OCSP response, verified
// responder   one address whose leaf names a responder, asked over HTTP and verified

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "kit/net/host.h"
#include "kit/net/ocsp.h"
#include "kit/net/probe.h"
#include "tests/support/certs.h"
#include "tests/support/ocsp_responder.h"
#include "tests/support/tls_server.h"

namespace {

struct Ports {
    int plain = 0;
    int pair = 0;    // 127.0.0.1 and 127.0.0.2, same certificate
    int differ = 0;  // 127.0.0.1 and 127.0.0.2, different certificates
    int stapled = 0;
    int named = 0;  // the leaf names the responder below
};

double cpu_ms() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

// The servers and the responder, in the child process until the parent closes the pipe.
[[noreturn]] void serve(int report, int until) {
    const auto& p = test::pki();
    test::OcspResponder responder;
    test::CertTerms want;
    want.ocsp_url = responder.url();
    const auto named_leaf = p.intermediate.issue(want);
    responder.answer(test::ocsp_response(named_leaf, p.intermediate));
    test::CertTerms other;
    other.not_after = std::chrono::days(90);
    const auto second = p.intermediate.issue(other);
    std::vector<std::unique_ptr<test::TlsServer>> servers;
    const auto add = [&](test::TlsServerOptions o) {
        servers.push_back(std::make_unique<test::TlsServer>(std::move(o)));
        return servers.back()->port();
    };
    Ports ports;
    ports.plain = add({.chain = p.valid_chain()});
    ports.pair = add({.chain = p.valid_chain()});
    add({.chain = p.valid_chain(), .bind = "127.0.0.2", .port = ports.pair});
    ports.differ = add({.chain = p.valid_chain()});
    add({.chain = p.chain_of(second), .bind = "127.0.0.2", .port = ports.differ});
    ports.stapled =
        add({.chain = p.valid_chain(), .staple = test::ocsp_response(p.valid, p.intermediate)});
    ports.named = add({.chain = p.chain_of(named_leaf)});
    if (write(report, &ports, sizeof ports) != sizeof ports) {
        std::_Exit(1);
    }
    char byte = 0;
    while (read(until, &byte, 1) > 0) {
    }
    servers.clear();
    std::_Exit(0);
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int hosts = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    // Made before the fork, while this process has one thread: both sides share the test PKI.
    test::trust_test_roots();

    int report[2];
    int until[2];
    if (pipe(report) != 0 || pipe(until) != 0) {
        return 1;
    }
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        close(report[0]);
        close(until[1]);
        serve(report[1], until[0]);
    }
    close(report[1]);
    close(until[0]);
    Ports ports;
    if (read(report[0], &ports, sizeof ports) != sizeof ports) {
        std::fprintf(stderr, "the servers did not start\n");
        return 1;
    }

    const kit::net::ProbeOptions one{.resolve = [](std::string_view) {
        return kit::net::Resolution{{"127.0.0.1"}, ""};
    }};
    const kit::net::ProbeOptions two{.resolve = [](std::string_view) {
        return kit::net::Resolution{{"127.0.0.1", "127.0.0.2"}, ""};
    }};
    struct Path {
        const char* name;
        int port;
        const kit::net::ProbeOptions* how;
        bool ask;
    };
    const Path paths[] = {
        {"plain", ports.plain, &one, false},       {"two-agree", ports.pair, &two, false},
        {"two-differ", ports.differ, &two, false}, {"stapled", ports.stapled, &one, false},
        {"responder", ports.named, &one, true},
    };
    // Warm up: the trust store and the providers load on first use.
    kit::net::certificate("localhost", ports.plain, 10.0, one);

    std::printf("hosts=%d rounds=%d (medians per host; the servers' CPU is not counted)\n", hosts,
                rounds);
    double plain_cpu = 0;
    for (const auto& path : paths) {
        std::vector<double> cpu;
        std::vector<double> wall;
        int wrong = 0;
        for (int r = 0; r < rounds; ++r) {
            const double c0 = cpu_ms();
            const auto w0 = std::chrono::steady_clock::now();
            for (int i = 0; i < hosts; ++i) {
                const auto d = kit::net::certificate("localhost", path.port, 10.0, *path.how);
                bool right = d.trusted;
                if (std::string(path.name) == "two-differ") {
                    right = d.addresses.size() == 2;
                } else if (std::string(path.name) == "stapled") {
                    right = right && d.ocsp == "good";
                } else if (path.ask) {
                    right = right && kit::net::ocsp_query(d).status == "good";
                }
                wrong += right ? 0 : 1;
            }
            cpu.push_back((cpu_ms() - c0) / hosts);
            wall.push_back(
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - w0)
                    .count() /
                hosts);
        }
        const double c = median(cpu);
        if (plain_cpu == 0) {
            plain_cpu = c;
        }
        std::printf("%-11s cpu %.3f ms/host (x%.2f of plain)  wall %.3f ms/host%s\n", path.name, c,
                    c / plain_cpu, median(wall), wrong ? "  SOME PROBES WRONG" : "");
    }
    close(until[1]);
    int status = 0;
    waitpid(child, &status, 0);
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    std::printf("peak RSS of the prober %ld KB\n", ru.ru_maxrss);
    return 0;
}
