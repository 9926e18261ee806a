#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace kl::test {

// One request as the fake server received it.
struct RecordedRequest {
    std::string method;
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;
    std::multimap<std::string, std::string> query;
    std::string body;

    // The value of a header; absent when the request did not carry it. Names compare without regard
    // to letter case.
    std::optional<std::string> header(std::string_view name) const;
};

// One scripted answer.
struct FakeReply {
    int status = 200;
    std::string body;
    std::string contentType = "application/json";
    std::vector<std::pair<std::string, std::string>> headers;
    // How long the server waits before it answers; the wait ends early when the server shuts down.
    std::chrono::milliseconds delay{0};
    // When above zero, the headers go out at once and the body one byte at a time, each after this
    // pause; the server stops sending when it shuts down.
    std::chrono::milliseconds pace{0};
};

// An HTTP server on 127.0.0.1 with a port chosen by the system, answering each route (method and
// path) from its script and recording every request. A route answers its replies in order and then
// keeps repeating the last one; a request to a route without a script gets 404 "no scripted reply".
class FakeHTTPServer {
public:
    FakeHTTPServer();
    ~FakeHTTPServer();
    FakeHTTPServer(const FakeHTTPServer&) = delete;
    FakeHTTPServer& operator=(const FakeHTTPServer&) = delete;

    int port() const { return port_; }
    // "http://127.0.0.1:<port>", without a trailing slash.
    std::string baseURL() const;

    void script(std::string method, std::string path, std::vector<FakeReply> replies);

    std::vector<RecordedRequest> requests() const;
    std::size_t requestCount() const;

private:
    struct Route {
        std::vector<FakeReply> replies;
        std::size_t served = 0;
    };
    struct Server;

    FakeReply answer(RecordedRequest request);
    // Waits for `pause`; false when the server shuts down first.
    bool pauseUnlessStopping(std::chrono::milliseconds pause);

    std::unique_ptr<Server> server_;
    int port_ = 0;
    mutable std::mutex mutex_;
    std::condition_variable stopping_;
    bool stopped_ = false;
    std::map<std::pair<std::string, std::string>, Route> routes_;
    std::vector<RecordedRequest> requests_;
    std::jthread thread_;
};

// A loopback port on which nothing listens while the object lives: connecting to it is refused.
class RefusingPort {
public:
    RefusingPort();
    ~RefusingPort();
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;

    int port() const { return port_; }
    std::string baseURL() const;

private:
    int socket_ = -1;
    int port_ = 0;
};

} // namespace kl::test
