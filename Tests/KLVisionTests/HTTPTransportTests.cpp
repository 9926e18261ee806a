/*
 * Exercises the HTTP layer under the providers at two levels: URLSession, whose failures are
 * thrown as URLError, and HTTPTransport, which sends through a session, repeats some failures
 * after growing waits and reports the final one as KLError. Scripted loopback replies cover status
 * codes, bodies and headers, and a recording session shows which waits were asked for. Helpers
 * defined here create what a scripted reply cannot: a connection that is never answered, a peer
 * that reads or writes slowly, and a stop that comes after the request has arrived. Tests about
 * time-outs bound the elapsed time from below as well as above, so giving up too early fails too.
 */
#include "KLVision/HTTPTransport.h"

#include "ClientTestSupport.h"
#include "KLCore/TextUtilities.h"
#include "KLVision/VisionProvider.h"
#include "RefusedMemory.h"
#include "Support/FakeHTTPServer.h"
#include "VisionTestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kl {
namespace {

using namespace std::chrono_literals;
using test::FakeHTTPServer;
using test::FakeReply;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

// A small JSON POST that tests adjust before sending. The time-out is in seconds; one test below
// relies on 0 meaning no deadline.
HTTPRequest postTo(const std::string& url, double timeoutSeconds = 30) {
    HTTPRequest request;
    request.url = url;
    request.method = "POST";
    request.timeoutInterval = timeoutSeconds;
    request.setHeader("content-type", "application/json");
    request.body = R"({"q":1})";
    return request;
}

FakeReply reply(int status, std::string body) { return FakeReply{status, std::move(body), "text/plain", {}, {}}; }

double millisecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Either expectedBody or expectedStatus is set. The test takes the success branch when a body is
// expected and reads the status without checking it otherwise, so a row with neither would be
// undefined behaviour.
struct RetryCase {
    const char* name;
    std::int64_t maxAttempts;
    // The last reply answers further requests too, so one entry is enough for a row whose attempts
    // all get the same answer.
    std::vector<FakeReply> replies;
    std::vector<double> expectedWaits;
    std::size_t expectedRequests;
    std::optional<std::string> expectedBody;    // success
    std::optional<std::int64_t> expectedStatus; // providerHTTPError
    // The server's body as handed to the annotate callback, before the callback adds its suffix.
    std::string expectedErrorBody;
};

// GoogleTest finds this by argument lookup and prints the row's name instead of its raw bytes.
void PrintTo(const RetryCase& c, std::ostream* out) { *out << c.name; }

class TransportRetries : public ::testing::TestWithParam<RetryCase> {};

// Runs one row through the transport and checks four things together: the outcome, what the
// annotate callback saw, the waits and the number of requests. Checking waits and requests apart
// shows both that a retry happened and that it was preceded by its pause.
TEST_P(TransportRetries, RetriesOnlyRateLimitsAndServerErrorsWithDoublingWaits) {
    const RetryCase& c = GetParam();
    FakeHTTPServer server;
    server.script("POST", "/send", c.replies);
    test::RecordedWaits waits;
    // 0.8 is the first wait in seconds and each later one doubles, so three attempts give at most
    // 0.8 and 1.6.
    const HTTPTransport transport(waits.session(), c.maxAttempts, 0.8);
    std::vector<std::pair<std::int64_t, std::string>> annotated;
    // Records its calls and changes the body, so the test can tell how often it ran and that its
    // result, not the raw body, ends up in the error.
    const auto annotate = [&](std::int64_t status, const std::string& body) {
        annotated.emplace_back(status, body);
        return body + " [annotated]";
    };

    if (c.expectedBody) {
        EXPECT_EQ(transport.send(postTo(server.baseURL() + "/send"), {}, annotate), *c.expectedBody);
        // A success after two 503 replies must not have annotated those on the way.
        EXPECT_TRUE(annotated.empty());
    } else {
        try {
            transport.send(postTo(server.baseURL() + "/send"), {}, annotate);
            ADD_FAILURE() << "send succeeded";
        } catch (const KLError& error) {
            EXPECT_EQ(error.kind(), KLError::Case::providerHTTPError);
            EXPECT_EQ(error.number(), *c.expectedStatus);
            EXPECT_EQ(error.text(), c.expectedErrorBody + " [annotated]");
            // Once for the failure that is reported, however many attempts came before it.
            ASSERT_EQ(annotated.size(), 1u);
            EXPECT_EQ(annotated[0].first, *c.expectedStatus);
            EXPECT_EQ(annotated[0].second, c.expectedErrorBody);
        }
    }
    EXPECT_EQ(waits.waits(), c.expectedWaits);
    EXPECT_EQ(server.requestCount(), c.expectedRequests);
}

// Points at a path with no script. A client that followed it would send a second request and lose
// the 302 that the row expects.
FakeReply redirect() { return FakeReply{302, "moved", "text/plain", {{"Location", "/elsewhere"}}, {}}; }

// The rows cover both sides of the retry rule: 429 and 5xx are sent again, 404 and 302 are not.
// After "slow 1" to "slow 3" the last body is the one reported, a body that is not valid UTF-8 is
// shown as <binary>, and a maximum of 0 or -4 still sends once. Row names become part of the test
// names, so they may hold letters, digits and underscores but no blanks.
INSTANTIATE_TEST_SUITE_P(
    Cases, TransportRetries,
    ::testing::Values(
        RetryCase{"ServerErrorsThenSuccess",
                  3,
                  {reply(503, "busy"), reply(503, "busy"), reply(200, "third")},
                  {0.8, 1.6},
                  3,
                  "third",
                  {},
                  {}},
        RetryCase{"RateLimitedEveryTime",
                  3,
                  {reply(429, "slow 1"), reply(429, "slow 2"), reply(429, "slow 3")},
                  {0.8, 1.6},
                  3,
                  {},
                  429,
                  "slow 3"},
        RetryCase{"NotFoundFailsAtOnce", 3, {reply(404, "missing")}, {}, 1, {}, 404, "missing"},
        RetryCase{"RedirectIsNotFollowed", 3, {redirect()}, {}, 1, {}, 302, "moved"},
        RetryCase{"BinaryBodyOnTheLastAttempt", 3, {reply(500, "\xff\xfe\x80")}, {0.8, 1.6}, 3, {}, 500, "<binary>"},
        RetryCase{"ZeroAttemptsMeansOne", 0, {reply(503, "down")}, {}, 1, {}, 503, "down"},
        RetryCase{"NegativeAttemptsMeansOne", -4, {reply(503, "down")}, {}, 1, {}, 503, "down"}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

// A refused connection is retried like a server error, but the callback that words URL errors is
// left out and the library's own text is kept.
TEST(HTTPTransport, ARefusedConnectionIsRetriedAndReportedWithTheLibrarysText) {
    test::RefusingPort refusing;
    test::RecordedWaits waits;
    const HTTPTransport transport(waits.session(), 3, 0.8);
    bool describerCalled = false;
    try {
        transport.send(postTo(refusing.baseURL() + "/send"), {}, {}, [&](const URLError&) {
            describerCalled = true;
            return std::string("described");
        });
        ADD_FAILURE() << "send succeeded";
    } catch (const KLError& error) {
        EXPECT_EQ(error.kind(), KLError::Case::providerTransport);
        // message() carries the prefix meant for display; text() below is the detail without it.
        EXPECT_THAT(error.message(), HasSubstr("Network error talking to vision provider: "));
        EXPECT_THAT(error.text(), HasSubstr("Failed to connect to 127.0.0.1 port " + std::to_string(refusing.port())));
    }
    EXPECT_FALSE(describerCalled);
    // Three attempts have two pauses between them.
    EXPECT_THAT(waits.waits(), ElementsAre(0.8, 1.6));
}

TEST(HTTPTransport, AStalledServerHitsTheDeadlineOnceWithoutRetry) {
    FakeHTTPServer server;
    // The reply is delayed ten times as long as the 0.3 s the request allows.
    server.script("POST", "/slow", {FakeReply{200, "late", "text/plain", {}, 3000ms}});
    test::RecordedWaits waits;
    const HTTPTransport transport(waits.session(), 3, 0.8);
    const auto start = Clock::now();
    try {
        // The callback's text becomes the error's text, so the check below also proves which code
        // the session reported.
        transport.send(postTo(server.baseURL() + "/slow", 0.3), {}, {}, [](const URLError& error) {
            return error.code() == URLError::Code::timedOut ? std::string("timed out") : std::string("other");
        });
        ADD_FAILURE() << "send succeeded";
    } catch (const KLError& error) {
        EXPECT_EQ(error.kind(), KLError::Case::providerTransport);
        EXPECT_EQ(error.text(), "timed out");
    }
    const double elapsed = millisecondsSince(start);
    EXPECT_GE(elapsed, 290);
    // Below the 3 s delay, which shows that the call did not sit through the reply.
    EXPECT_LT(elapsed, 1500);
    EXPECT_TRUE(waits.waits().empty());
    EXPECT_EQ(server.requestCount(), 1u);
}

// A loopback port whose listener never accepts and whose queue is full: the system drops every
// further connection request, so a client's connect waits unanswered until it gives up.
class UnansweredPort {
public:
    // Returns early on failure instead of throwing, which leaves full_ false; the test asserts
    // ready() before it relies on the port.
    UnansweredPort() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(listener_, 0) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            return;
        }
        port_ = ntohs(address.sin_port);
        // Connect until one connection stays unanswered: from then on the queue is full.
        for (int i = 0; i < 8 && !full_; ++i) {
            // Non-blocking, so connect returns at once and the poll below finds out whether the
            // handshake completed.
            const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (filler < 0) {
                return;
            }
            // Stored before connecting, so the destructor closes it however the attempt ends, and
            // kept open so that the queue stays full while the object lives.
            fillers_.push_back(filler);
            (void)::connect(filler, reinterpret_cast<sockaddr*>(&address), length);
            pollfd writable{filler, POLLOUT, 0};
            // A completed connection is writable and ends the poll with 1. A poll that returns 0
            // after 200 ms means that the handshake got no answer.
            full_ = ::poll(&writable, 1, 200) == 0;
        }
    }
    // Runs after a partly finished constructor too, hence the check on the listener.
    ~UnansweredPort() {
        for (const int filler : fillers_) {
            ::close(filler);
        }
        if (listener_ >= 0) {
            ::close(listener_);
        }
    }
    // A copy would close the same descriptors a second time.
    UnansweredPort(const UnansweredPort&) = delete;
    UnansweredPort& operator=(const UnansweredPort&) = delete;

    bool ready() const { return full_; }
    std::string baseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    int listener_ = -1;
    int port_ = 0;
    bool full_ = false;
    std::vector<int> fillers_;
};

// Here the time-out strikes while connecting, before a byte of the request is sent. It must be the
// request's own 1 s that applies, not a longer connect limit of the library, and it must be
// reported as a time-out and not as a failed connection.
TEST(HTTPTransport, AConnectionNeverAnsweredTimesOutAfterTheRequestsTimeOut) {
    UnansweredPort port;
    ASSERT_TRUE(port.ready()) << "the listener's queue did not fill";
    test::RecordedWaits waits;
    const HTTPTransport transport(waits.session(), 3, 0.8);
    std::optional<URLError::Code> described;
    const auto start = Clock::now();
    try {
        // The callback notes the code and also passes the error to the wording used for vision
        // requests, whose text names the 1 s given here.
        transport.send(postTo(port.baseURL() + "/send", 1), {}, {}, [&](const URLError& error) {
            described = error.code();
            EXPECT_EQ(error.localizedDescription(), "The request timed out.");
            return describeVisionURLError(error, 1);
        });
        ADD_FAILURE() << "send succeeded";
    } catch (const KLError& error) {
        EXPECT_THAT(error.text(), ::testing::StartsWith("request timed out after 1s."));
    }
    const double elapsed = millisecondsSince(start);
    EXPECT_EQ(described, URLError::Code::timedOut);
    EXPECT_GE(elapsed, 950);
    // The margin above 1 s is wide for busy machines but far below the library's usual connect
    // limit.
    EXPECT_LT(elapsed, 5000);
    EXPECT_TRUE(waits.waits().empty()) << "a time-out was retried";
}

// Zero and infinity both switch the deadline off. The 400 ms delay is there to show that 0 is not
// taken as a deadline that has already passed.
TEST(HTTPTransport, ATimeOutOfZeroRunsWithoutADeadline) {
    FakeHTTPServer server;
    server.script("POST", "/slow", {FakeReply{200, "late but fine", "text/plain", {}, 400ms}});
    const HTTPTransport transport(URLSession::shared(), 3, 0.8);
    for (const double timeout : {0.0, std::numeric_limits<double>::infinity()}) {
        EXPECT_EQ(transport.send(postTo(server.baseURL() + "/slow", timeout), {}), "late but fine");
    }
}

TEST(HTTPTransport, DeadlineIsCappedAtOneDayAndRoundedToNanoseconds) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double infinity = std::numeric_limits<double>::infinity();
    // A result of 0 means no deadline, and negative, infinite and NaN input all end there. 100000
    // s exceeds a day and is cut to 86400 s. The values 1.5 ns and 2.5 ns give 2 and 3, so a half
    // is rounded up; rounding to even would give 2 for both.
    const std::pair<double, std::uint64_t> cases[] = {
        {0, 0},
        {-1, 0},
        {infinity, 0},
        {nan, 0},
        {2, 2'000'000'000ULL},
        {100000, 86'400'000'000'000ULL},
        {1.5e-9, 2ULL},
        {2.5e-9, 3ULL},
        {600.7, 600'700'000'000ULL},
    };
    for (const auto& [seconds, expected] : cases) {
        SCOPED_TRACE(seconds);
        EXPECT_EQ(HTTPTransport::deadlineNanoseconds(seconds), expected);
    }
}

// Triggers a stop a while after the server received its first request, and remembers when.
class CancelLater {
public:
    // The thread polls the server's count every 5 ms, so the delay runs from the arrival of the
    // request and not from the start of the test. It refers to the server, which must outlive this
    // object.
    CancelLater(const FakeHTTPServer& server, std::chrono::milliseconds after)
        : thread_([this, &server, after](std::stop_token own) {
              // Its own stop request ends the polling if no request ever arrives; otherwise the
              // join below would hang.
              while (server.requestCount() == 0 && !own.stop_requested()) {
                  std::this_thread::sleep_for(5ms);
              }
              if (own.stop_requested()) {
                  return;
              }
              std::this_thread::sleep_for(after);
              // Written before the stop is requested, so the measured time includes the whole path
              // through the stop. It is read after the join and needs no lock.
              stoppedAt_ = Clock::now();
              stop_.request_stop();
          }) {}

    std::stop_token token() const { return stop_.get_token(); }

    // Milliseconds from the stop to `returnedAt`; infinite when no stop was made.
    double millisecondsFromStopTo(Clock::time_point returnedAt) {
        // Join first, then read: the thread writes stoppedAt_. Call this once per object, since a
        // joined thread cannot be joined again. Without a stop the result is infinite and fails
        // any upper bound.
        thread_.request_stop();
        thread_.join();
        if (!stoppedAt_) {
            return std::numeric_limits<double>::infinity();
        }
        return std::chrono::duration<double, std::milli>(returnedAt - *stoppedAt_).count();
    }

private:
    std::stop_source stop_;
    std::optional<Clock::time_point> stoppedAt_;
    // Declared last because it starts in the constructor's initializer and uses stop_ and
    // stoppedAt_, which must exist by then. It is also destroyed first, so the thread has ended
    // before they go.
    std::jthread thread_;
};

// The stop comes 100 ms after the request arrives, with the reply still nearly 10 s away, so a
// prompt return can only come from the stop. The session reports it as a URLError with the code
// cancelled, which the transport wraps like a network failure.
TEST(HTTPTransport, CancellingDuringAStalledRequestReturnsWithin100Milliseconds) {
    FakeHTTPServer server;
    server.script("POST", "/slow", {FakeReply{200, "never", "text/plain", {}, 10s}});
    test::RecordedWaits waits;
    const HTTPTransport transport(waits.session(), 3, 0.8);
    CancelLater cancel(server, 100ms);
    try {
        transport.send(postTo(server.baseURL() + "/slow"), cancel.token(), {}, [](const URLError& error) {
            return error.code() == URLError::Code::cancelled ? std::string("request cancelled") : std::string("?");
        });
        ADD_FAILURE() << "send succeeded";
    } catch (const KLError& error) {
        EXPECT_EQ(error.message(), "Network error talking to vision provider: request cancelled");
    }
    // The current time is taken before the function runs, so the join inside it does not count
    // towards the 100 ms.
    EXPECT_LT(cancel.millisecondsFromStopTo(Clock::now()), 100);
    EXPECT_TRUE(waits.waits().empty());
}

TEST(HTTPTransport, CancellingDuringABackOffWaitThrowsTheCancellationItself) {
    FakeHTTPServer server;
    server.script("POST", "/busy", {reply(503, "busy"), reply(200, "too late")});
    // Recorded waits would hide what is tested, so this session really pauses for 0.8 s; the stop,
    // 200 ms after the first request, falls inside that pause.
    const HTTPTransport transport(std::make_shared<const URLSession>(), 3, 0.8); // real waits
    CancelLater cancel(server, 200ms);
    // Between attempts there is no request to fail, so the caller gets CancellationError instead
    // of a KLError.
    EXPECT_THROW(transport.send(postTo(server.baseURL() + "/busy"), cancel.token()), CancellationError);
    EXPECT_LT(cancel.millisecondsFromStopTo(Clock::now()), 100);
    // The scripted 200 is never fetched: the stop ends the call instead of cutting the pause short
    // and trying again.
    EXPECT_EQ(server.requestCount(), 1u);
}

TEST(HTTPTransport, ASchemeOtherThanHTTPIsRefusedBeforeAnythingIsSent) {
    test::RecordedWaits waits;
    const HTTPTransport transport(waits.session(), 3, 0.8);
    // The first two are well-formed addresses with another scheme and the last has none; they give
    // the same message, and without a wait, so the refusal is not retried.
    for (const std::string url : {"file:///etc/passwd", "ftp://127.0.0.1/x", "no-scheme"}) {
        SCOPED_TRACE(url);
        try {
            transport.send(postTo(url), {});
            ADD_FAILURE() << "send succeeded";
        } catch (const KLError& error) {
            EXPECT_EQ(error.message(), "Network error talking to vision provider: non-HTTP response");
        }
    }
    EXPECT_TRUE(waits.waits().empty());
}

TEST(URLSession, AHeaderValueWithALineBreakIsRefusedBeforeAnythingIsSent) {
    FakeHTTPServer server;
    server.script("POST", "/send", {reply(200, "ok")});
    HTTPRequest request = postTo(server.baseURL() + "/send");
    // Sent as it is, the line break would end this header and turn the rest of the value into a
    // header of its own.
    request.setHeader("x-api-key", "secret\r\nX-Injected: 1");
    try {
        (void)URLSession::shared()->data(request, std::nullopt, {});
        ADD_FAILURE() << "sent a header with a line break";
    } catch (const URLError& error) {
        EXPECT_EQ(error.code(), URLError::Code::badURL);
        // Header values can be credentials, so the error must not quote the one it refused.
        EXPECT_THAT(error.what(), ::testing::Not(HasSubstr("secret")));
    }
    EXPECT_EQ(server.requestCount(), 0u);
}

// An answer too large for the memory the system grants fails its request with the refusal, thrown
// once libcurl has returned, and leaves the session as it was for the next request.
TEST(URLSession, AnAnswerThatMemoryCannotHoldFailsItsRequestAndTheNextOneIsWhole) {
    FakeHTTPServer server;
    // 2 MiB, four times the 512 KiB above which memory is refused below.
    const std::string large(2u << 20, 'x');
    server.script("POST", "/send", {reply(200, large), reply(200, large)});
    {
        // The refusal ends with this block, so the request after it can hold the same 2 MiB and
        // show that nothing of the failed answer is left over.
        const test::RefuseMemoryAbove refuse(512u << 10);
        EXPECT_THROW((void)URLSession::shared()->data(postTo(server.baseURL() + "/send"), std::nullopt, {}),
                     std::bad_alloc);
    }
    const HTTPResponse response = URLSession::shared()->data(postTo(server.baseURL() + "/send"), std::nullopt, {});
    EXPECT_EQ(response.statusCode, 200);
    EXPECT_EQ(response.body, large);

    // Through the transport, the refusal is not a network error to retry: it reaches the job.
    server.script("POST", "/again", {reply(200, large), reply(200, large)});
    test::RecordedWaits waits;
    const HTTPTransport transport(waits.session(), 3, 0.8);
    const test::RefuseMemoryAbove refuse(512u << 10);
    EXPECT_THROW((void)transport.send(postTo(server.baseURL() + "/again"), {}), std::bad_alloc);
    // Two requests went to /send and one to /again: the transport did not try again, although a
    // second reply was ready.
    EXPECT_EQ(server.requestCount(), 3u);
    EXPECT_TRUE(waits.waits().empty());
}

// A one-connection HTTP peer on 127.0.0.1 that takes its time. It reads the request's body at most
// `chunk` bytes at a time with `pause` after each read, and stops reading for good once `readLimit`
// bytes of the body are in; with the body in, it answers "ok", its status line one byte per
// `statusLinePace`. Its receive buffer is small, so that an upload it does not read waits in the
// client's own send queue rather than in the peer's.
class SlowPeer {
public:
    // The defaults describe a peer without delays; each test slows down the one aspect it is
    // about. An empty readLimit means that the whole body is read.
    struct Pace {
        std::size_t chunk = 64 * 1024;
        std::chrono::milliseconds pause{0};
        std::optional<std::size_t> readLimit;
        std::chrono::milliseconds statusLinePace{0};
    };

    // A failed socket call leaves port_ at 0, which ready() reports, and no thread is started.
    explicit SlowPeer(Pace pace) : pace_(pace) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int receiveBuffer = 16 * 1024; // set before listen(), so that the window starts small
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listener_ < 0 ||
            ::setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer) != 0 ||
            ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(listener_, 1) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            return;
        }
        port_ = ntohs(address.sin_port);
        thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
    }
    // The stop request ends whichever wait the thread is in, so a peer told to rest for an hour
    // still joins promptly. The listener is closed after the join because the thread polls it.
    ~SlowPeer() {
        thread_.request_stop();
        if (thread_.joinable()) {
            thread_.join();
        }
        if (listener_ >= 0) {
            ::close(listener_);
        }
    }
    SlowPeer(const SlowPeer&) = delete;
    SlowPeer& operator=(const SlowPeer&) = delete;

    bool ready() const { return port_ != 0; }
    std::string baseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // Atomic because the peer's thread writes it while the test reads it, and after a time-out the
    // peer may still be running.
    std::size_t bodyBytesRead() const { return bodyRead_; }

private:
    // Waits until the socket can be read; false when the peer is stopped first.
    static bool readable(int socket, const std::stop_token& stop) {
        while (!stop.stop_requested()) {
            // Polling in slices of 20 ms lets a stop be noticed soon. A hang-up or an error also
            // ends the poll with a positive result, and the recv that follows then reports it.
            pollfd wanted{socket, POLLIN, 0};
            if (::poll(&wanted, 1, 20) > 0) {
                return true;
            }
        }
        return false;
    }
    // Waits for `pause`; false when the peer is stopped first.
    static bool rest(std::chrono::milliseconds pause, const std::stop_token& stop) {
        std::mutex mutex;
        std::condition_variable_any never;
        std::unique_lock lock(mutex);
        // Nobody notifies this condition and its predicate stays false, so just the pause or the
        // stop token can end the wait. A plain sleep could not be stopped early.
        never.wait_for(lock, stop, pause, [] { return false; });
        return !stop.stop_requested();
    }

    // Serves a single connection and then ends. Closing is left to this function, so exchange()
    // can return from any step.
    void serve(const std::stop_token& stop) {
        if (!readable(listener_, stop)) {
            return;
        }
        const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) {
            return;
        }
        exchange(connection, stop);
        ::close(connection);
    }

    void exchange(int connection, const std::stop_token& stop) {
        std::string head;
        std::size_t headEnd = std::string::npos;
        char buffer[4096];
        // Bytes are collected until the blank line is complete; the last read may already contain
        // the start of the body.
        while (headEnd == std::string::npos) {
            if (!readable(connection, stop)) {
                return;
            }
            const ssize_t got = ::recv(connection, buffer, sizeof buffer, 0);
            if (got <= 0) {
                return;
            }
            head.append(buffer, static_cast<std::size_t>(got));
            headEnd = head.find("\r\n\r\n");
        }
        const std::string lowered = text::lowercased(head.substr(0, headEnd));
        const std::size_t lengthField = lowered.find("content-length:");
        // A request without a length has no body to wait for. 15 is the length of
        // "content-length:".
        const std::size_t length = lengthField == std::string::npos ? 0 : std::stoul(lowered.substr(lengthField + 15));
        // Counts the body bytes that came along with the head, less the four of the blank line:
        // with 4096 bytes read and the head ending at 180, 3912 are body.
        bodyRead_ = head.size() - headEnd - 4;
        std::vector<char> chunk(pace_.chunk);
        while (bodyRead_ < length) {
            // Checked before each read, so the count reaches the limit and may pass it by less
            // than one chunk.
            if (pace_.readLimit && bodyRead_ >= *pace_.readLimit) {
                // The connection stays open while it rests: closing it would show the client an
                // error at once instead of silence.
                rest(1h, stop); // reads nothing more until the test ends
                return;
            }
            if (!readable(connection, stop)) {
                return;
            }
            // Asks for no more than the body still holds, so the count ends exactly at its length.
            const ssize_t got = ::recv(connection, chunk.data(), std::min(chunk.size(), length - bodyRead_), 0);
            if (got <= 0) {
                return;
            }
            bodyRead_ += static_cast<std::size_t>(got);
            if (!rest(pace_.pause, stop)) {
                return;
            }
        }
        const std::string statusLine = "HTTP/1.1 200 OK\r\n";
        // One send per byte, with a pause after each; a failed send means that the client has gone
        // and ends the exchange.
        for (const char byte : statusLine) {
            if (::send(connection, &byte, 1, MSG_NOSIGNAL) != 1 || !rest(pace_.statusLinePace, stop)) {
                return;
            }
        }
        // From this line on the name hides the member function used above, so a pause added below
        // would have to call it as SlowPeer::rest.
        const std::string rest = "Content-Type: text/plain\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
        (void)::send(connection, rest.data(), rest.size(), MSG_NOSIGNAL);
        ::shutdown(connection, SHUT_WR);
        readable(connection, stop); // until the client has read the answer and closed its end
    }

    const Pace pace_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<std::size_t> bodyRead_{0};
    std::jthread thread_;
};

// The idle time-out counts what leaves the client, not what the client hands to its own send
// queue: a peer that reads an upload slowly but steadily (16 KiB every 20 ms, for some 2.5 s with a
// time-out of 1 s) gets all of it, although the client handed the system the whole body at once.
TEST(URLSession, AnUploadThatAPeerReadsSlowlyButSteadilyIsNeverIdle) {
    // 2 MiB in reads of at most 16 KiB makes at least 128 pauses of 20 ms, about 2.56 s in total,
    // while the gap between two reads stays far below the time-out.
    SlowPeer peer({.chunk = 16 * 1024, .pause = 20ms, .readLimit = std::nullopt, .statusLinePace = 0ms});
    ASSERT_TRUE(peer.ready());
    HTTPRequest request = postTo(peer.baseURL() + "/upload", 1);
    request.setHeader("content-type", "application/octet-stream");
    // Far more than the peer's buffer takes at once: most of it waits in the client's send queue.
    request.body = std::string(2 * 1024 * 1024, 'a');
    // The call takes longer than 1 s as a whole and must still succeed, so the last argument has
    // to limit silence and not the total time.
    const HTTPResponse response = URLSession::shared()->data(request, std::nullopt, {}, 1s);
    EXPECT_EQ(response.statusCode, 200);
    EXPECT_EQ(response.body, "ok");
    EXPECT_EQ(peer.bodyBytesRead(), request.body.size());
}

// A status line that comes a byte at a time, each byte well inside the time-out, is movement too,
// although the line as a whole takes longer than the time-out.
TEST(URLSession, AnAnswerWhoseStatusLineArrivesByteByByteIsNeverIdle) {
    // The status line has 17 bytes with its line break, so at 100 ms each it takes 1.7 s, more
    // than the 1 s allowed for silence.
    SlowPeer peer({.chunk = 64 * 1024, .pause = 0ms, .readLimit = std::nullopt, .statusLinePace = 100ms});
    ASSERT_TRUE(peer.ready());
    const HTTPResponse response =
        URLSession::shared()->data(postTo(peer.baseURL() + "/answer", 1), std::nullopt, {}, 1s);
    EXPECT_EQ(response.statusCode, 200);
    EXPECT_EQ(response.body, "ok");
}

// A peer that stops reading ends the upload once nothing has moved for the time-out.
TEST(URLSession, AnUploadThatThePeerStopsReadingTimesOut) {
    SlowPeer peer({.chunk = 64 * 1024, .pause = 0ms, .readLimit = 256 * 1024, .statusLinePace = 0ms});
    ASSERT_TRUE(peer.ready());
    HTTPRequest request = postTo(peer.baseURL() + "/upload", 1);
    // Far more than the peer reads and its small buffer holds, so the upload cannot finish and has
    // to stall.
    request.body = std::string(8 * 1024 * 1024, 'a');
    const auto start = Clock::now();
    const auto error = test::thrownBy<URLError>([&] { URLSession::shared()->data(request, std::nullopt, {}, 1s); });
    const double elapsed = millisecondsSince(start);
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->code(), URLError::Code::timedOut);
    EXPECT_EQ(error->localizedDescription(), "The request timed out.");
    // The idle time counts from the last movement, so the call cannot rightly end much before 1 s.
    // The upper bound leaves time for the bytes that still move at the start.
    EXPECT_GE(elapsed, 950);
    EXPECT_LT(elapsed, 6000);
    // With chunks of 64 KiB the peer stops between 256 and 320 KiB, well short of the 8 MiB, which
    // shows that the time-out struck in the middle of the upload.
    EXPECT_GE(peer.bodyBytesRead(), 256u * 1024);
    EXPECT_LT(peer.bodyBytesRead(), request.body.size());
}

// libcurl by itself takes proxies from these variables. They point to a port that refuses
// connections, so a request sent through the proxy would fail, and with one attempt it would do so
// at once.
TEST(HTTPTransport, AProxyFromTheEnvironmentIsIgnored) {
    FakeHTTPServer server;
    server.script("POST", "/direct", {reply(200, "direct")});
    test::RefusingPort proxy;
    const std::string proxyURL = proxy.baseURL();
    for (const char* name : {"http_proxy", "HTTPS_PROXY", "ALL_PROXY"}) {
        ::setenv(name, proxyURL.c_str(), 1);
    }
    std::string body;
    // Catching the exception here, instead of letting it leave the test, makes sure that the loop
    // below removes the variables again; left set, they would affect later tests in the process.
    EXPECT_NO_THROW(body = HTTPTransport(URLSession::shared(), 1, 0).send(postTo(server.baseURL() + "/direct"), {}));
    for (const char* name : {"http_proxy", "HTTPS_PROXY", "ALL_PROXY"}) {
        ::unsetenv(name);
    }
    EXPECT_EQ(body, "direct");
}

TEST(HTTPTransport, TheRequestReachesTheServerAsPrepared) {
    FakeHTTPServer server;
    // A 201 shows that success is not limited to status 200.
    server.script("POST", "/echo", {reply(201, "created")});
    HTTPRequest request = postTo(server.baseURL() + "/echo?x=1");
    request.setHeader("X-Custom", "one");
    request.setHeader("x-custom", "two"); // replaces, whatever the letter case
    EXPECT_EQ(HTTPTransport(URLSession::shared(), 3, 0.8).send(request, {}), "created");
    const auto received = server.requests();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].method, "POST");
    // The server splits the address, so the path is compared without its query and the parameter
    // is checked by itself.
    EXPECT_EQ(received[0].path, "/echo");
    EXPECT_EQ(received[0].query.count("x"), 1u);
    EXPECT_EQ(received[0].header("x-custom"), "two");
    EXPECT_EQ(received[0].header("content-type"), "application/json");
    // libcurl can add "Expect: 100-continue" to a POST by itself and then wait for the server's
    // go-ahead; the request must go out without it.
    EXPECT_FALSE(received[0].header("expect").has_value());
    EXPECT_EQ(received[0].body, R"({"q":1})");
}

TEST(ProviderErrorHints, TheHintIsAppendedOnlyToMatching400Bodies) {
    // Pins the length, so an accidental change to the hint's text is noticed here.
    EXPECT_EQ(ProviderErrorHints::badRequestHint.size(), 378u);
    const std::string hint(ProviderErrorHints::badRequestHint);
    // Both the status and the body decide. The words are matched in any letter case, and "Invalid
    // Request" with a blank counts as well as the form with an underscore. A 401 or 500 gets no
    // hint even when its body contains such a word.
    const std::tuple<std::int64_t, std::string, bool> cases[] = {
        {400, "Error: Invalid Request for model", true},
        {400, R"({"type":"INVALID_REQUEST_ERROR"})", true},
        {400, "schema VALIDATION failed", true},
        {400, "image input Unsupported", true},
        {400, "bad things happened", false},
        {401, "invalid_request", false},
        {500, "validation", false},
    };
    for (const auto& [status, body, hinted] : cases) {
        SCOPED_TRACE(body);
        EXPECT_EQ(ProviderErrorHints::annotateBadRequest(status, body), hinted ? body + hint : body);
    }
}

// The body has 16 + 250 = 266 characters and the message keeps the first 200, so the hint after
// them drops out of the message. text() still holds the whole, hint included.
TEST(ProviderErrorHints, AfterALongBodyTheHintIsCutFromTheMessage) {
    const std::string body = "invalid_request " + std::string(250, 'x');
    const KLError error = KLError::providerHTTPError(400, ProviderErrorHints::annotateBadRequest(400, body));
    EXPECT_THAT(error.text(), HasSubstr("Hint: HTTP 400"));
    EXPECT_EQ(error.message(), "Vision provider returned HTTP 400: " + body.substr(0, 200));
}

} // namespace
} // namespace kl
