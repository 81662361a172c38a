// What the expiry unit adds to one host's check beyond the network: the registrable-domain
// lookup, a warm bootstrap map, reading a registry answer, parsing IANA's file, and the whole
// check of an internal host with the probe played by a stand-in. Prints time per operation.
//
//   bench_expiry_lookup tests/corpus

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "kit/expiry/expiry.h"
#include "kit/expiry/registration.h"

namespace {

namespace ex = kit::expiry;
using Clock = std::chrono::steady_clock;

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Runs `op` n times and prints the mean time per call.
template <class Op>
void measure(const char* what, int n, Op op) {
    const auto start = Clock::now();
    for (int i = 0; i < n; ++i) {
        op(i);
    }
    const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count() / n;
    if (ns >= 1e6) {
        std::printf("%-44s %10.3f ms\n", what, ns / 1e6);
    } else if (ns >= 1e3) {
        std::printf("%-44s %10.3f us\n", what, ns / 1e3);
    } else {
        std::printf("%-44s %10.1f ns\n", what, ns);
    }
}

volatile std::size_t sink = 0;

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: bench_expiry_lookup CORPUS_DIR\n";
        return 2;
    }
    const std::string corpus = argv[1];
    const std::string bootstrap =
        slurp(corpus + "/rdap/bootstrap/iana-dns_2026-01-30_escaped-slashes.json");
    const std::string answer = slurp(corpus + "/rdap/domain/afnic-fr_lemonde.fr.json");
    if (bootstrap.empty() || answer.empty()) {
        std::cerr << "corpus files not found under " << corpus << "\n";
        return 2;
    }

    const std::vector<std::string> names{"shop.example.com",     "a.b.co.uk",
                                         "www.example.xn--p1ai", "deep.a.b.c.d.example.org",
                                         "x.y.github.io",        "8.8.4.4"};
    measure("_base_domain", 200000,
            [&](int i) { sink = sink + ex::detail::base_domain(names[i % names.size()]).size(); });

    // An http bootstrap location is refused without a request: the map is built (empty) once
    // and every later lookup is the warm path.
    ex::RdapSettings settings;
    settings.bootstrap = "http://127.0.0.1:9/dns.json";
    ex::detail::reset_bootstrap();
    ex::_rdap_base("com", settings);
    measure("_rdap_base, warm map", 200000, [&](int i) {
        sink = sink + ex::_rdap_base(i % 2 ? "us" : "com", settings).value_or("").size();
    });

    const auto file = kit::Json::parse(bootstrap);
    measure("parse IANA's file (107 KB) as JSON", 50,
            [&](int) { sink = sink + kit::Json::parse(bootstrap).size(); });
    measure("_parse_bootstrap of it (1195 TLDs)", 50,
            [&](int) { sink = sink + ex::detail::parse_bootstrap(file).size(); });

    const auto parsed = kit::Json::parse(answer);
    measure("_read_registration (22 KB answer)", 20000,
            [&](int) { sink = sink + ex::detail::read_registration(parsed).size(); });

    kit::net::CertificateDetails details;
    details.issuer = "Bench CA";
    details.not_after = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now() +
                                                                 std::chrono::days(90));
    details.names = {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"};
    details.key = "RSA 2048 bit";
    details.protocol = "TLSv1.3";
    details.trusted = true;
    ex::CheckOptions options;
    options.internal = [](std::string_view) { return std::optional<bool>(true); };
    options.probe = [&](const std::string&, int, double, std::stop_token) { return details; };
    measure("check of an internal host, network aside", 20000,
            [&](int) { sink = sink + ex::check("10.0.0.5:8443", true, options).size(); });
    return 0;
}
