// The certificate decoder: the leaf's fields from any bytes (a NetError when they are no
// certificate), the chain's end among several, the hygiene notes, and the record they make,
// which must lay out as the data file does, with OpenSSL's error queue left empty. Input is DER,
// one certificate after another, or PEM.

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/support.h"
#include "kit/expiry/expiry.h"
#include "kit/net/host.h"
#include "kit/net/probe.h"

namespace {

std::string der_of(X509* x) {
    unsigned char* out = nullptr;
    const int n = i2d_X509(x, &out);
    std::string der;
    if (n > 0) {
        der.assign(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
    }
    OPENSSL_free(out);
    return der;
}

// The certificates of the input, each as DER.
std::vector<std::string> certificates(std::string_view text) {
    std::vector<std::string> all;
    if (text.substr(0, 11) == "-----BEGIN ") {
        BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
        while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
            all.push_back(der_of(x));
            X509_free(x);
        }
        ERR_clear_error();
        BIO_free(bio);
        return all;
    }
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end && all.size() < 8) {
        const auto* start = p;
        X509* x = d2i_X509(nullptr, &p, static_cast<long>(end - p));
        if (x == nullptr) {
            ERR_clear_error();  // the end of the certificates, not a failure of the decoder's
            break;
        }
        X509_free(x);
        all.emplace_back(reinterpret_cast<const char*>(start), static_cast<std::size_t>(p - start));
    }
    return all;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace net = kit::net;
    const std::string_view text = fuzz::text(data, size);
    const auto sent = certificates(text);
    std::string_view leaf = text;
    if (text.substr(0, 11) == "-----BEGIN ") {
        leaf = sent.empty() ? std::string_view() : std::string_view(sent.front());
    }
    try {
        net::CertificateDetails details = net::detail::decode_leaf(leaf);
        static_cast<void>(kit::expiry::detail::notes(details));
        static_cast<void>(net::utc_text(details.not_before));
        static_cast<void>(net::utc_text(details.not_after));
        static_cast<void>(kit::detail::layout(net::to_json(details)));
    } catch (const net::NetError&) {
    }
    // Nothing is left on OpenSSL's error queue to be taken for the next failure's reason.
    FUZZ_CHECK(ERR_peek_error() == 0);
    if (!sent.empty()) {
        try {
            static_cast<void>(net::detail::chain_end(sent, {}));
            static_cast<void>(net::detail::chain_end(sent, sent));
        } catch (const net::NetError&) {
        }
    }
    return 0;
}
