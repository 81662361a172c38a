#pragma once
// The decoding of X.509 certificates (private to the net unit): a leaf's fields, the first
// certificate of a chain to run out and the responder a leaf names. Pure: the certificates come
// from the probe's connections or from DER, and nothing here touches a connection.

#include <openssl/x509.h>

#include <optional>
#include <string>

#include "kit/net/probe.h"

namespace kit::net::x509 {

// A leaf's subject (its common name, else the whole name as RFC 4514 text), issuer (its
// organisation, else its common name, else RFC 4514 text), dates, serial, signature hash, key
// and DNS names; everything the connection knows (host, protocol, trust) is left empty. Throws
// NetError for a field that cannot be read.
CertificateDetails decode(const X509* leaf);

// The DER encoding of a certificate; empty when it cannot be encoded.
std::string der_of(const X509* x);

// The first certificate beside the leaf to run out, from the chain the server sent (leaf
// first) or, when it verified, the chain to the trust anchor (may be null); none when the
// server sent the leaf alone or nothing beside it can be read.
std::optional<ChainEnd> chain_end(STACK_OF(X509) * sent, STACK_OF(X509) * verified_chain);

// The first http or https OCSP responder the leaf names; none when it names none.
std::optional<std::string> responder_of(const X509* leaf);

}  // namespace kit::net::x509
