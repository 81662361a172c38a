#pragma once
// An OCSP responder over plain HTTP on 127.0.0.1 and an ephemeral port, as a CA runs one: it
// answers every POST with the response it is given (DER) and counts the requests, reading the
// serial number each one asks about.
//
//   test::OcspResponder responder;
//   auto leaf = p.intermediate.issue({.ocsp_url = responder.url()});
//   responder.answer(test::ocsp_response(leaf, p.intermediate, {.status = revoked}));

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace test {

class OcspResponder {
  public:
    OcspResponder();
    ~OcspResponder();
    OcspResponder(const OcspResponder&) = delete;
    OcspResponder& operator=(const OcspResponder&) = delete;

    std::string url() const;  // "http://127.0.0.1:<port>/"
    void answer(std::string der, int status = 200);
    int requests() const;
    // The serial numbers asked about, lower-case hexadecimal, in the order asked.
    std::vector<std::string> serials() const;

  private:
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
    mutable std::mutex mutex_;
    std::string answer_;
    int status_ = 200;
    std::vector<std::string> serials_;
};

}  // namespace test
