#include "tests/support/ocsp_responder.h"

#include <httplib.h>
#include <openssl/bn.h>
#include <openssl/ocsp.h>

#include <cctype>

#include "tests/support/loopback_http.h"

namespace test {
namespace {

// The serial of the first certificate a DER OCSP request asks about; empty when unreadable.
std::string serial_asked(const std::string& body) {
    const auto* p = reinterpret_cast<const unsigned char*>(body.data());
    OCSP_REQUEST* request = d2i_OCSP_REQUEST(nullptr, &p, static_cast<long>(body.size()));
    std::string out;
    if (request != nullptr && OCSP_request_onereq_count(request) > 0) {
        ASN1_INTEGER* serial = nullptr;
        OCSP_id_get0_info(nullptr, nullptr, nullptr, &serial,
                          OCSP_onereq_get0_id(OCSP_request_onereq_get0(request, 0)));
        BIGNUM* bn = serial != nullptr ? ASN1_INTEGER_to_BN(serial, nullptr) : nullptr;
        char* hex = bn != nullptr ? BN_bn2hex(bn) : nullptr;
        if (hex != nullptr) {
            out = hex;
            out.erase(0, out.find_first_not_of('0'));
            for (char& c : out) {
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            }
        }
        OPENSSL_free(hex);
        BN_free(bn);
    }
    OCSP_REQUEST_free(request);
    return out;
}

}  // namespace

OcspResponder::OcspResponder() : server_(std::make_unique<httplib::Server>()) {
    server_->Post("/", [this](const httplib::Request& req, httplib::Response& res) {
        const std::lock_guard lock(mutex_);
        serials_.push_back(serial_asked(req.body));
        res.status = status_;
        res.set_content(answer_, "application/ocsp-response");
    });
    port_ = serve_on_loopback(*server_, thread_, "the OCSP test responder");
}

OcspResponder::~OcspResponder() {
    server_->stop();
    if (thread_.joinable()) {
        thread_.join();
    }
}

std::string OcspResponder::url() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/";
}

void OcspResponder::answer(std::string der, int status) {
    const std::lock_guard lock(mutex_);
    answer_ = std::move(der);
    status_ = status;
}

int OcspResponder::requests() const {
    const std::lock_guard lock(mutex_);
    return static_cast<int>(serials_.size());
}

std::vector<std::string> OcspResponder::serials() const {
    const std::lock_guard lock(mutex_);
    return serials_;
}

}  // namespace test
