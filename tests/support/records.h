#pragma once
// Clocks and records in the shapes the check gives and the watch list stores, with their keys in
// the order the program writes them. A test names what its case is about and takes the rest:
//
//   const Json ssl = test::cert({.expires = "2030-01-01T00:00:00+00:00", .days = 12});
//   db["state"]["a.test"] = test::record({.host = "a.test", .checked = stamp, .ssl = ssl,
//                                         .domain = test::registration({.expires = ...})});

#include <string>

#include "kit/base/json.h"

namespace test {

// A certificate clock that was read.
struct Cert {
    std::string issuer = "Test CA";
    kit::Json expires = nullptr;
    kit::Json days = 1;
    kit::Json state = "ok";
    kit::Json trusted = true;
    kit::Json error = nullptr;
    std::string name = "a.test";  // the certificate's one name
    std::string key = "EC P-256";
    std::string protocol = "TLSv1.3";
};

inline kit::Json cert(const Cert& c) {
    return {{"issuer", c.issuer}, {"expires", c.expires}, {"days", c.days},
            {"state", c.state},   {"trusted", c.trusted}, {"error", c.error},
            {"names", {c.name}},  {"key", c.key},         {"protocol", c.protocol}};
}

// A registration clock that was read.
struct Registration {
    kit::Json expires = nullptr;
    kit::Json days = 1;
    kit::Json state = "ok";
    std::string registrar = "R";
    std::string of = "a.test";  // the registrable domain looked up
};

inline kit::Json registration(const Registration& r) {
    return {{"expires", r.expires},
            {"days", r.days},
            {"state", r.state},
            {"registrar", r.registrar},
            {"locked", true},
            {"registered", nullptr},
            {"of", r.of}};
}

// A clock that could not be read, and why.
inline kit::Json failed(const std::string& error) {
    return {{"state", "unknown"}, {"error", error}, {"days", nullptr}};
}

// A host's record in the watch list's state, nothing notified yet.
struct Record {
    std::string host = "a.test";
    kit::Json checked = nullptr;  // the stamp, in local time
    kit::Json state = "ok";
    kit::Json ssl = nullptr;
    kit::Json domain = nullptr;
    bool internal = false;
};

inline kit::Json record(const Record& r) {
    return {{"host", r.host},        {"checked", r.checked}, {"state", r.state},
            {"ssl", r.ssl},          {"domain", r.domain},   {"notified", kit::Json::object()},
            {"internal", r.internal}};
}

}  // namespace test
