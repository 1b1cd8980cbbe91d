#pragma once

#include <QtGlobal>

#include <chrono>

namespace qn::http {

// Time-outs and sizes of one HTTP exchange. Tests shorten them.
struct Limits {
    std::chrono::milliseconds connect{5000};  // TCP connect + TLS handshake of a client
    std::chrono::milliseconds open{6000};     // client: from start until the request is fully written
    std::chrono::milliseconds head{15000};    // client: waiting for the answer's head; server: from accept
                                              // (TLS handshake included), or from the first byte of a later
                                              // request on a kept connection, until the request head is complete
    std::chrono::milliseconds jsonGap{15000}; // longest gap between two pieces of a JSON body (both sides)
    std::chrono::milliseconds jsonTotal{60000}; // server: the longest a whole JSON body may take to arrive
    std::chrono::milliseconds dataGap{30000}; // longest gap between two pieces of file data
    std::chrono::milliseconds idle{10000};    // server: how long a finished connection may take to close
    // Kept connections. The server waits longer for a next request than a client keeps an unused connection,
    // so a client normally drops its side first and seldom writes into a connection the server is closing.
    std::chrono::milliseconds keepAlive{15000};  // server: wait for the next request's first byte
    std::chrono::milliseconds pooledIdle{10000}; // client: an unused kept connection is closed after this
    int maxRequests = 1000;                      // server: requests on one connection; the last answer says close
    qsizetype maxHead = 16 * 1024;               // a request or answer head over this is refused
    int maxConnections = 512;                    // server: beyond this the oldest connection still without a
                                                 // complete head (a kept connection between two requests too;
                                                 // else one waiting for its body) is dropped
    int maxPerSource = 32;  // server: the same, counting only connections from one address (IPv6: one /64)
    int maxUntrusted = 128; // server: the same, counting only connections the handler has not trusted yet
};

} // namespace qn::http
