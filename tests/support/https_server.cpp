#include "tests/support/https_server.h"

#include <httplib.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "tests/support/loopback_http.h"

namespace test {
namespace {

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

std::string with_query(const httplib::Request& req) {
    std::string path = req.path;
    if (!req.params.empty()) {
        path += '?';
        bool first = true;
        for (const auto& [k, v] : req.params) {
            path += (first ? "" : "&") + k + "=" + v;
            first = false;
        }
    }
    return path;
}

}  // namespace

Reply::Reply(int status, std::string body, std::string content_type)
    : status(status), body(std::move(body)), content_type(std::move(content_type)) {}

Reply& Reply::header(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
}

Reply& Reply::after(std::chrono::milliseconds d) {
    delay = d;
    return *this;
}

Reply& Reply::stalling() {
    mode = Body::stall;
    return *this;
}

Reply& Reply::trickling(std::chrono::milliseconds period) {
    mode = Body::trickle;
    trickle_period = period;
    return *this;
}

HttpsServer::HttpsServer(const Chain& chain)
    : server_(std::make_unique<httplib::SSLServer>(chain.leaf.cert(), chain.leaf.key())) {
    if (!server_->is_valid()) {
        throw std::runtime_error("the HTTPS test server could not load its certificate");
    }
    for (const auto& extra : chain.extra) {
        SSL_CTX_add1_chain_cert(server_->ssl_context(), extra.cert());
    }
    server_->set_keep_alive_max_count(1);
    server_->Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
        {
            std::lock_guard guard(mutex_);
            Logged entry{with_query(req), {}, std::chrono::steady_clock::now()};
            for (const auto& [k, v] : req.headers) {
                entry.headers[lower(k)] = v;
            }
            log_.push_back(std::move(entry));
            most_at_once_ = std::max(most_at_once_, ++in_hand_);
        }
        struct Done {
            HttpsServer* self;
            ~Done() {
                std::lock_guard guard(self->mutex_);
                --self->in_hand_;
            }
        } done{this};
        const Reply reply = next_reply(req.path);
        if (!pause(reply.delay)) {
            return;
        }
        res.status = reply.status;
        for (const auto& [k, v] : reply.headers) {
            res.set_header(k.c_str(), v);
        }
        switch (reply.mode) {
            case Reply::Body::whole:
                res.body = reply.body;
                if (!reply.content_type.empty()) {
                    res.set_header("Content-Type", reply.content_type);
                }
                return;
            case Reply::Body::stall:
                res.set_content_provider(
                    reply.body.size() + 1000, reply.content_type,
                    [this, body = reply.body](size_t offset, size_t, httplib::DataSink& sink) {
                        if (offset == 0 && !body.empty()) {
                            return sink.write(body.data(), body.size());
                        }
                        pause(std::chrono::hours(1));
                        return false;
                    });
                return;
            case Reply::Body::trickle:
                res.set_content_provider(reply.content_type, [this, period = reply.trickle_period](
                                                                 size_t, httplib::DataSink& sink) {
                    return pause(period) && sink.write(" ", 1);
                });
                return;
        }
    });
    port_ = serve_on_loopback(*server_, thread_, "the HTTPS test server");
}

HttpsServer::~HttpsServer() {
    stop();
}

void HttpsServer::stop() {
    {
        std::lock_guard guard(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) {
        server_->stop();
        thread_.join();
    }
}

std::string HttpsServer::url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + path;
}

void HttpsServer::on(const std::string& path, std::vector<Reply> replies) {
    std::lock_guard guard(mutex_);
    replies_[path] = std::move(replies);
    served_[path] = 0;
}

Reply HttpsServer::next_reply(const std::string& path) {
    std::lock_guard guard(mutex_);
    const auto it = replies_.find(path);
    if (it == replies_.end() || it->second.empty()) {
        return Reply(404, R"({"errorCode": 404, "title": "Not Found"})");
    }
    auto& n = served_[path];
    const auto i = std::min(n++, it->second.size() - 1);
    return it->second[i];
}

bool HttpsServer::pause(std::chrono::milliseconds d) {
    std::unique_lock lock(mutex_);
    return !wake_.wait_for(lock, d, [this] { return stopping_; });
}

std::vector<Logged> HttpsServer::requests() const {
    std::lock_guard guard(mutex_);
    return log_;
}

std::vector<Logged> HttpsServer::requests(const std::string& path) const {
    std::lock_guard guard(mutex_);
    std::vector<Logged> out;
    std::copy_if(log_.begin(), log_.end(), std::back_inserter(out),
                 [&](const Logged& l) { return l.path == path; });
    return out;
}

int HttpsServer::most_at_once() const {
    std::lock_guard guard(mutex_);
    return most_at_once_;
}

std::string json_of_size(std::size_t size) {
    const std::string head = R"({"objectClassName": "domain", "pad": ")";
    const std::string tail = "\"}";
    if (size < head.size() + tail.size()) {
        throw std::invalid_argument("json_of_size: too small");
    }
    return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

}  // namespace test
