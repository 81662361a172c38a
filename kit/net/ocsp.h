#pragma once
// Revocation: asking the responder a certificate names, and reading its signed answer.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/net/probe.h"

namespace kit::net {

inline constexpr double OCSP_TIMEOUT = 5.0;  // seconds for the whole responder query

// A responder's verdict on the leaf of `details`: "good", "revoked" or "unknown", or none with
// the reason in `error` (no responder, no answer, an answer whose signature does not verify).
struct OcspAnswer {
    std::optional<std::string> status;
    std::string error;
};

// Asks the responder the leaf names (`details.ocsp_url`) over HTTP, and verifies the answer's
// signature: by the issuer (`details.issuer_der`, which the caller knows to be verified) or a
// responder it delegated to.
OcspAnswer ocsp_query(const CertificateDetails& details, double timeout = OCSP_TIMEOUT);

// ---- reachable from the tests ------------------------------------------------------------------

namespace detail {

// The verdict of a DER OCSP response on `leaf` (issued by `issuer`, its only anchor), the other
// certificates the server sent helping to find the responder's chain; none when the response is
// not usable.
OcspAnswer ocsp_verdict(std::string_view response, std::string_view leaf, std::string_view issuer,
                        const std::vector<std::string>& sent);

}  // namespace detail

}  // namespace kit::net
