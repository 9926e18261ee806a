#include "KLVision/URLSession.h"

#include <curl/curl.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <limits>
#include <mutex>
#include <vector>

namespace kl {

namespace {

bool equalsIgnoringASCIICase(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        return lower(x) == lower(y);
    });
}

// libcurl wants its global set-up done once, before the first handle.
void initialiseCurlOnce() {
    static const CURLcode result = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (result != CURLE_OK) {
        throw PlatformError(std::string("could not initialise libcurl: ") + curl_easy_strerror(result));
    }
}

constexpr const char* timedOutText = "The request timed out.";

// Far above any answer of the services the clients speak to; a peer that sends more is broken.
constexpr std::size_t maximumBodyBytes = 256u * 1024 * 1024;

// The answer's body as libcurl hands it on. Nothing may unwind through libcurl's code: what the
// callback throws (memory refused for a large answer) is kept and thrown again once libcurl returns.
struct Body {
    std::string bytes;
    std::exception_ptr failure;
};

std::size_t appendToBody(char* data, std::size_t size, std::size_t count, void* userData) noexcept {
    auto* body = static_cast<Body*>(userData);
    if (body->bytes.size() + size * count > maximumBodyBytes) {
        return 0; // libcurl ends the transfer with a write error
    }
    try {
        body->bytes.append(data, size * count);
    } catch (...) {
        body->failure = std::current_exception();
        return 0;
    }
    return size * count;
}

// libcurl's own limit for connecting (300 s unless set) must never end a request before its
// deadline or its idle time, or "timed out after N s" would be untrue: it gets the shorter of the two
// itself, in whole milliseconds but at least one (0 would mean libcurl's default). Without either it
// is as long as libcurl takes, so that only the system gives up connecting.
long connectTimeoutMilliseconds(std::optional<std::chrono::nanoseconds> deadline,
                                std::optional<std::chrono::nanoseconds> idle) {
    constexpr long longest = std::numeric_limits<int>::max();
    if (!deadline && !idle) {
        return longest;
    }
    const std::chrono::nanoseconds limit = deadline && idle ? std::min(*deadline, *idle) : deadline ? *deadline : *idle;
    const auto milliseconds = std::chrono::floor<std::chrono::milliseconds>(limit).count();
    return static_cast<long>(std::clamp<std::int64_t>(milliseconds, 1, longest));
}

// What libcurl has counted of the exchange so far, headers included. It counts the request's bytes
// as it hands them to the system, and the answer's headers a whole line at a time.
std::uint64_t bytesCountedByCurl(CURL* easy) {
    curl_off_t uploaded = 0;
    curl_off_t downloaded = 0;
    long requestHeaders = 0;
    long answerHeaders = 0;
    curl_easy_getinfo(easy, CURLINFO_SIZE_UPLOAD_T, &uploaded);
    curl_easy_getinfo(easy, CURLINFO_SIZE_DOWNLOAD_T, &downloaded);
    curl_easy_getinfo(easy, CURLINFO_REQUEST_SIZE, &requestHeaders);
    curl_easy_getinfo(easy, CURLINFO_HEADER_SIZE, &answerHeaders);
    return static_cast<std::uint64_t>(uploaded) + static_cast<std::uint64_t>(downloaded) +
           static_cast<std::uint64_t>(requestHeaders) + static_cast<std::uint64_t>(answerHeaders);
}

// What the system has counted on a connection: the bytes the peer has acknowledged and the bytes that
// arrived from it. The first grows while a full send queue drains onto a slow link, the second with
// every byte that comes in; nothing when the socket is not a TCP connection.
std::uint64_t bytesCountedBySystem(curl_socket_t socket) {
    tcp_info info{};
    socklen_t length = sizeof info;
    if (::getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) {
        return 0;
    }
    std::uint64_t total = 0;
    // An older kernel fills a shorter record; what it leaves out counts as nothing.
    if (length >= offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked) {
        total += info.tcpi_bytes_acked;
    }
    if (length >= offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received) {
        total += info.tcpi_bytes_received;
    }
    return total;
}

URLError::Code codeFor(CURLcode result) {
    switch (result) {
    case CURLE_OPERATION_TIMEDOUT:
        return URLError::Code::timedOut;
    case CURLE_COULDNT_CONNECT:
        return URLError::Code::cannotConnectToHost;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
        return URLError::Code::cannotFindHost;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
        return URLError::Code::networkConnectionLost;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
        return URLError::Code::badURL;
    default:
        return URLError::Code::other;
    }
}

// The easy handle of one exchange inside its own multi handle, so that a wake-up from another
// thread interrupts the wait for the network at once. It knows the sockets libcurl has open for it.
class Transfer {
public:
    Transfer() : easy_(curl_easy_init()), multi_(curl_multi_init()) {
        if (easy_ == nullptr || multi_ == nullptr) {
            release();
            throw URLError(URLError::Code::other, "could not create a libcurl transfer");
        }
        curl_easy_setopt(easy_, CURLOPT_SOCKOPTFUNCTION, noteSocket);
        curl_easy_setopt(easy_, CURLOPT_SOCKOPTDATA, this);
        curl_easy_setopt(easy_, CURLOPT_CLOSESOCKETFUNCTION, closeSocket);
        curl_easy_setopt(easy_, CURLOPT_CLOSESOCKETDATA, this);
    }
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;
    ~Transfer() { release(); }

    CURL* easy() const { return easy_; }
    CURLM* multi() const { return multi_; }

    void setHeaders(curl_slist* headers) { headers_ = headers; }

    void start() {
        const CURLMcode code = curl_multi_add_handle(multi_, easy_);
        if (code != CURLM_OK) {
            throw URLError(URLError::Code::other, curl_multi_strerror(code));
        }
        attached_ = true;
    }

    // Throws what a callback of libcurl's kept for after its return, if anything.
    void rethrowFailure() const {
        if (failure_) {
            std::rethrow_exception(failure_);
        }
    }

    // Every byte the exchange has moved so far, as libcurl and the system count them; it grows while
    // data moves in either direction, also when libcurl has nothing to hand on or no whole line yet.
    std::uint64_t bytesMoved() const {
        std::uint64_t total = bytesCountedByCurl(easy_);
        for (const curl_socket_t socket : sockets_) {
            total += bytesCountedBySystem(socket);
        }
        return total;
    }

private:
    static int noteSocket(void* self, curl_socket_t socket, curlsocktype purpose) noexcept {
        auto* transfer = static_cast<Transfer*>(self);
        if (purpose == CURLSOCKTYPE_IPCXN) {
            try {
                transfer->sockets_.push_back(socket);
            } catch (...) {
                transfer->failure_ = std::current_exception();
                return CURL_SOCKOPT_ERROR; // libcurl closes the socket and ends the transfer
            }
        }
        return CURL_SOCKOPT_OK;
    }
    static int closeSocket(void* self, curl_socket_t socket) noexcept {
        std::erase(static_cast<Transfer*>(self)->sockets_, socket);
        return ::close(socket);
    }

    void release() {
        if (attached_) {
            curl_multi_remove_handle(multi_, easy_);
        }
        if (easy_ != nullptr) {
            curl_easy_cleanup(easy_);
        }
        if (multi_ != nullptr) {
            curl_multi_cleanup(multi_);
        }
        curl_slist_free_all(headers_);
    }

    CURL* easy_;
    CURLM* multi_;
    curl_slist* headers_ = nullptr;
    bool attached_ = false;
    // Open for the exchange; libcurl closes them through closeSocket(), last in release().
    std::vector<curl_socket_t> sockets_;
    std::exception_ptr failure_;
};

} // namespace

bool isHTTPURL(std::string_view url) {
    const auto colon = url.find(':');
    if (colon == std::string_view::npos) {
        return false;
    }
    const std::string_view scheme = url.substr(0, colon);
    return equalsIgnoringASCIICase(scheme, "http") || equalsIgnoringASCIICase(scheme, "https");
}

void HTTPRequest::setHeader(std::string_view name, std::string value) {
    for (auto& [existing, existingValue] : headerFields) {
        if (equalsIgnoringASCIICase(existing, name)) {
            existingValue = std::move(value);
            return;
        }
    }
    headerFields.emplace_back(std::string(name), std::move(value));
}

std::optional<std::string> HTTPRequest::header(std::string_view name) const {
    for (const auto& [existing, value] : headerFields) {
        if (equalsIgnoringASCIICase(existing, name)) {
            return value;
        }
    }
    return std::nullopt;
}

void sleepInterruptibly(std::chrono::nanoseconds duration, std::stop_token stopToken) {
    std::mutex mutex;
    std::condition_variable_any wakeUp;
    std::unique_lock lock(mutex);
    wakeUp.wait_for(lock, stopToken, duration, [] { return false; });
    if (stopToken.stop_requested()) {
        throw CancellationError();
    }
}

URLSession::URLSession(Sleeper sleeper) : sleeper_(std::move(sleeper)) { initialiseCurlOnce(); }

std::shared_ptr<const URLSession> URLSession::shared() {
    static const auto session = std::make_shared<const URLSession>();
    return session;
}

HTTPResponse URLSession::data(const HTTPRequest& request, std::optional<std::chrono::nanoseconds> deadline,
                              std::stop_token stopToken, std::optional<std::chrono::nanoseconds> idle) const {
    using Clock = std::chrono::steady_clock;
    const auto started = Clock::now();
    if (!isHTTPURL(request.url)) {
        throw URLError(URLError::Code::badURL, "unsupported URL");
    }

    Transfer transfer;
    CURL* easy = transfer.easy();
    char errorText[CURL_ERROR_SIZE] = {};
    Body body;

    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorText);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, appendToBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, connectTimeoutMilliseconds(deadline, idle));

    curl_slist* headers = nullptr;
    for (const auto& [name, value] : request.headerFields) {
        // A line break would end the header early and start another one of the value's choosing.
        if (name.find_first_of("\r\n:") != std::string::npos || value.find_first_of("\r\n") != std::string::npos) {
            curl_slist_free_all(headers);
            throw URLError(URLError::Code::badURL, "invalid character in the request header " + name);
        }
        // "Name;" is libcurl's way of sending a header with an empty value.
        const std::string line = value.empty() ? name + ";" : name + ": " + value;
        curl_slist* extended = curl_slist_append(headers, line.c_str());
        if (extended == nullptr) {
            curl_slist_free_all(headers);
            throw URLError(URLError::Code::other, "could not build the request headers");
        }
        headers = extended;
    }
    // No "Expect: 100-continue" round trip before large bodies.
    if (curl_slist* extended = curl_slist_append(headers, "Expect:")) {
        headers = extended;
    }
    transfer.setHeaders(headers);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);

    if (request.method == "GET") {
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else {
        if (request.method != "POST") {
            curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        }
        curl_easy_setopt(easy, CURLOPT_POST, 1L);
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
    }

    transfer.start();
    // Declared after the transfer, so it is gone before the multi handle is cleaned up.
    std::stop_callback wakeOnStop(stopToken, [multi = transfer.multi()] { curl_multi_wakeup(multi); });

    // When the last byte moved, and how many had moved by then.
    auto lastMove = started;
    std::uint64_t moved = 0;
    for (;;) {
        if (stopToken.stop_requested()) {
            throw URLError(URLError::Code::cancelled, "cancelled");
        }
        int running = 0;
        CURLMcode code = curl_multi_perform(transfer.multi(), &running);
        if (code != CURLM_OK) {
            throw URLError(URLError::Code::other, curl_multi_strerror(code));
        }
        if (running == 0) {
            break;
        }
        const auto now = Clock::now();
        int waitMilliseconds = 1000;
        // Waits no longer than until the first limit to pass; throws once one has passed.
        const auto waitUntil = [&](Clock::time_point limit) {
            const auto remaining = limit - now;
            if (remaining <= Clock::duration::zero()) {
                throw URLError(URLError::Code::timedOut, timedOutText);
            }
            const auto remainingMilliseconds = std::chrono::ceil<std::chrono::milliseconds>(remaining).count();
            waitMilliseconds = static_cast<int>(std::min<std::int64_t>(waitMilliseconds, remainingMilliseconds));
        };
        if (deadline) {
            waitUntil(started + *deadline);
        }
        if (idle) {
            if (const std::uint64_t total = transfer.bytesMoved(); total != moved) {
                moved = total;
                lastMove = now;
            }
            waitUntil(lastMove + *idle);
            // The system's counts move without waking the wait below, and a move is dated by the pass
            // that sees it: passes come often enough that a stall ends the exchange at most an eighth
            // of the time-out late.
            const auto eighth = std::chrono::floor<std::chrono::milliseconds>(*idle / 8).count();
            waitMilliseconds = static_cast<int>(std::clamp<std::int64_t>(eighth, 1, waitMilliseconds));
        }
        code = curl_multi_poll(transfer.multi(), nullptr, 0, waitMilliseconds, nullptr);
        if (code != CURLM_OK) {
            throw URLError(URLError::Code::other, curl_multi_strerror(code));
        }
    }

    CURLcode result = CURLE_OK;
    int remainingMessages = 0;
    while (CURLMsg* message = curl_multi_info_read(transfer.multi(), &remainingMessages)) {
        if (message->msg == CURLMSG_DONE) {
            result = message->data.result;
        }
    }
    transfer.rethrowFailure();
    if (body.failure) {
        std::rethrow_exception(body.failure);
    }
    if (result == CURLE_WRITE_ERROR && body.bytes.size() + CURL_MAX_WRITE_SIZE > maximumBodyBytes) {
        throw URLError(URLError::Code::other, "the response is larger than 256 MiB");
    }
    if (result == CURLE_OPERATION_TIMEDOUT) {
        // The same words whether libcurl or the deadline above ended the attempt.
        throw URLError(URLError::Code::timedOut, timedOutText);
    }
    if (result != CURLE_OK) {
        throw URLError(codeFor(result), errorText[0] != '\0' ? std::string(errorText) : curl_easy_strerror(result));
    }
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    return HTTPResponse{status, std::move(body.bytes)};
}

std::string appendingPathComponent(std::string_view url, std::string_view component) {
    const std::size_t schemeEnd = url.find("://");
    const std::size_t searchFrom = schemeEnd == std::string_view::npos ? 0 : schemeEnd + 3;
    const std::size_t suffixStart = std::min(url.find('?', searchFrom), url.find('#', searchFrom));
    std::string_view path = url.substr(0, std::min(suffixStart, url.size()));
    const std::string_view suffix =
        suffixStart == std::string_view::npos ? std::string_view() : url.substr(suffixStart);
    while (!component.empty() && component.front() == '/') {
        component.remove_prefix(1);
    }
    std::string out(path);
    if (out.empty() || out.back() != '/') {
        out += '/';
    }
    out += component;
    out += suffix;
    return out;
}

std::string versionedEndpointURL(std::string_view base, std::string_view path) {
    const bool endsInVersion = base.ends_with("/v1") || base.ends_with("/v1/");
    return appendingPathComponent(base, endsInVersion ? std::string(path) : "v1/" + std::string(path));
}

} // namespace kl
