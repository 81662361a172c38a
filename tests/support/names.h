#pragma once
// The name server of every test. The machine's resolver is never asked: its answers are the
// machine's (what "localhost" is, whether an unknown name times out) and an unknown name would
// be sent to the network. Here "localhost" is 127.0.0.1 and every other name is unknown; a test
// that needs more names brings its own resolver. The sealed run (scripts/sealed.sh) fails when
// any test reaches the system resolver all the same.

#include "kit/net/host.h"
#include "kit/net/probe.h"

#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

namespace test {

inline kit::net::Resolution names(std::string_view name) {
    if (name == "localhost") {
        return {{"127.0.0.1"}, ""};
    }
    return {{}, "Name or service not known"};
}

// is_internal with its lookups answered by `names`.
inline std::optional<bool> is_internal(std::string_view host) {
    return kit::net::is_internal(host, names);
}

// The certificate probe with its lookups answered by `names`. A test with a resolver of its own
// passes it in ProbeOptions to kit::net::certificate.
inline kit::net::CertificateDetails certificate(const std::string& host, int port, double timeout,
                                                std::stop_token stop = {}) {
    return kit::net::certificate(host, port, timeout, {.resolve = names, .stop = std::move(stop)});
}

// The check's options (kit::expiry::CheckOptions) with both of its lookups, is_internal's and
// the probe's, answered by `names`.
template <class CheckOptions>
void answer_names(CheckOptions& options) {
    options.internal = [](std::string_view host) { return is_internal(host); };
    options.probe = [](const std::string& host, int port, double timeout, std::stop_token stop) {
        return certificate(host, port, timeout, std::move(stop));
    };
}

}  // namespace test
