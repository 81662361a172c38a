#pragma once
// Starting one of the test support's plain or TLS web servers (cpp-httplib) on loopback.

#include <httplib.h>

#include <stdexcept>
#include <string>
#include <thread>

namespace test {

// Binds `server` to an ephemeral port of 127.0.0.1 and serves it on `thread`, which its owner
// joins after `server.stop()`; returns the port once the server is running. `what` names the
// server in the error thrown when no port can be bound.
inline int serve_on_loopback(httplib::Server& server, std::thread& thread,
                             const std::string& what) {
    const int port = server.bind_to_any_port("127.0.0.1");
    if (port <= 0) {
        throw std::runtime_error(what + " could not bind to 127.0.0.1");
    }
    // The socket listens from here on; the loop must be running before stop() can end it.
    thread = std::thread([&server] { server.listen_after_bind(); });
    while (!server.is_running()) {
        std::this_thread::yield();
    }
    return port;
}

}  // namespace test
