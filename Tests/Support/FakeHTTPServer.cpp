/*
 * Runs an HTTP server inside the test process that replies from scripts, and reserves ports that
 * refuse connections. The constructor registers one handler for five methods, binds, and listens
 * on a separate thread. The handler copies what arrived, lets answer() record it and pick the
 * reply, then sends that at once or byte by byte. One mutex guards the routes, the recorded
 * requests and the stop flag, which the test's thread and the server's threads share.
 */
#include "Support/FakeHTTPServer.h"

#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace kl::test {

namespace {

bool sameName(std::string_view a, std::string_view b) {
    // Comparing both ranges to their ends makes names of different length unequal. The casts are
    // needed because std::tolower is undefined for negative char values.
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    });
}

std::string loopbackURL(int port) { return "http://127.0.0.1:" + std::to_string(port); }

} // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (sameName(key, name)) {
            return value;
        }
    }
    return std::nullopt;
}

struct FakeHTTPServer::Server {
    httplib::Server http;
};

FakeHTTPServer::FakeHTTPServer() : server_(std::make_unique<Server>()) {
    httplib::Server& http = server_->http;
    http.set_keep_alive_timeout(1);
    const auto handler = [this](const httplib::Request& request, httplib::Response& response) {
        RecordedRequest recorded{request.method, request.path, {}, {}, request.body};
        for (const auto& [name, value] : request.headers) {
            recorded.headers.emplace_back(name, value);
        }
        for (const auto& [name, value] : request.params) {
            recorded.query.emplace(name, value);
        }
        const FakeReply reply = answer(std::move(recorded));
        response.status = reply.status;
        for (const auto& [name, value] : reply.headers) {
            response.set_header(name, value);
        }
        if (reply.pace.count() <= 0) {
            response.set_content(reply.body, reply.contentType);
            return;
        }
        // The provider runs after this handler has returned, so it holds its own copies of the
        // body and the pace. It pauses before each byte, the first included: 3 bytes at 100 ms
        // take about 300 ms. Returning false ends the transfer early.
        response.set_content_provider(
            reply.body.size(), reply.contentType,
            [this, body = reply.body, pace = reply.pace](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                return pauseUnlessStopping(pace) && sink.write(body.data() + offset, 1);
            });
    };
    http.Get(".*", handler);
    http.Post(".*", handler);
    http.Put(".*", handler);
    http.Patch(".*", handler);
    http.Delete(".*", handler);

    port_ = http.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) {
        throw std::runtime_error("the fake HTTP server could not bind to 127.0.0.1");
    }
    thread_ = std::jthread([&http] { http.listen_after_bind(); });
    // stop() only reaches a server that is already running.
    for (int waited = 0; !http.is_running(); ++waited) {
        if (waited == 5000) {
            http.stop();
            throw std::runtime_error("the fake HTTP server did not start");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

FakeHTTPServer::~FakeHTTPServer() {
    {
        // Setting the flag under the mutex keeps a waiting handler from missing it between its
        // check and its sleep.
        std::lock_guard lock(mutex_);
        stopped_ = true;
    }
    stopping_.notify_all();
    server_->http.stop();
    thread_.join();
}

std::string FakeHTTPServer::baseURL() const { return loopbackURL(port_); }

void FakeHTTPServer::script(std::string method, std::string path, std::vector<FakeReply> replies) {
    std::lock_guard lock(mutex_);
    // Scripting a route again replaces its replies and starts from the first; requests already
    // recorded stay.
    routes_[{std::move(method), std::move(path)}] = Route{std::move(replies), 0};
}

std::vector<RecordedRequest> FakeHTTPServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::size_t FakeHTTPServer::requestCount() const {
    std::lock_guard lock(mutex_);
    return requests_.size();
}

FakeReply FakeHTTPServer::answer(RecordedRequest request) {
    std::unique_lock lock(mutex_);
    const auto route = routes_.find({request.method, request.path});
    // Recorded before any delay, so a test can see a request that still waits for its reply. The
    // move must follow the lookup, which reads the method and path.
    requests_.push_back(std::move(request));
    if (route == routes_.end() || route->second.replies.empty()) {
        return FakeReply{404, "no scripted reply", "text/plain", {}, {}};
    }
    Route& scripted = route->second;
    // With two replies, served values 0, 1 and 2 pick indexes 0, 1 and 1. The reply is copied
    // because the wait below releases the mutex, and script() may replace the route meanwhile.
    const FakeReply reply = scripted.replies[std::min(scripted.served, scripted.replies.size() - 1)];
    ++scripted.served;
    if (reply.delay.count() > 0) {
        stopping_.wait_for(lock, reply.delay, [this] { return stopped_; });
    }
    return reply;
}

bool FakeHTTPServer::pauseUnlessStopping(std::chrono::milliseconds pause) {
    std::unique_lock lock(mutex_);
    return !stopping_.wait_for(lock, pause, [this] { return stopped_; });
}

RefusingPort::RefusingPort() {
    socket_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socket_ < 0) {
        throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system choose a free port; getsockname then reports which one.
    address.sin_port = 0;
    socklen_t length = sizeof(address);
    // Bound but never listening: the port stays ours and every connection attempt is refused.
    if (::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        // close() may change errno, so the error is saved first.
        const int error = errno;
        ::close(socket_);
        throw std::runtime_error(std::string("bind: ") + std::strerror(error));
    }
    port_ = ntohs(address.sin_port);
}

RefusingPort::~RefusingPort() { ::close(socket_); }

std::string RefusingPort::baseURL() const { return loopbackURL(port_); }

} // namespace kl::test
