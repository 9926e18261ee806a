/*
 * Exercises the embedding client over real loopback HTTP, once per backend style: Ollama, which
 * takes one text per request, and the OpenAI-compatible form, which takes the whole list at once.
 * A test scripts the replies first, then calls embed through the client helper, then compares the
 * returned vectors with the scripted numbers and the recorded requests with the expected bodies
 * and headers. Where overlap in time matters, a small socket server written here stands in for the
 * scripted one and counts the requests it holds together. Later tests cover malformed answers,
 * HTTP errors, retries, an unsupported scheme and cancellation.
 */
#include "KLVision/EmbeddingProvider.h"

#include "ClientTestSupport.h"
#include "KLCore/Json.h"
#include "Support/FakeHTTPServer.h"
#include "VisionTestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace kl {
namespace {

using namespace std::chrono_literals;
using Backend = EmbeddingProvider::Backend;
using test::FakeHTTPServer;
using test::jsonReply;
using ::testing::ElementsAre;

// Distinctive enough to search for: a reply below echoes it, and the resulting error must not
// contain it.
const std::string apiKey = "sk-embed-test-0123456789";

// Fixes the model name that the expected request bodies below repeat. A test that looks at
// back-off waits passes its own session; the others share the common one.
EmbeddingProvider client(Backend backend, const std::string& baseURL, std::string key = "",
                         std::shared_ptr<const URLSession> session = URLSession::shared()) {
    return EmbeddingProvider(backend, baseURL, "nomic-embed-text", std::move(key), 30, std::move(session));
}

json::Value bodyOf(const test::RecordedRequest& request) { return json::parse(request.body); }

// An Ollama imitation that answers each connection on a thread of its own after a short pause and
// records how many requests it held at the same time.
class OverlapCheckingServer {
public:
    // Throws when a socket call fails, so a test never runs against a server that is not
    // listening. The accepting thread starts last because it reads listener_ at once.
    OverlapCheckingServer() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Zeroed, so the port is 0 and bind lets the system choose a free one; getsockname then
        // writes the chosen port back into the same structure.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        // The chain stops at the first call that fails, so errno still belongs to that call when
        // the message is built.
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
            ::listen(listener_, 16) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error(std::string("loopback server: ") + std::strerror(errno));
        }
        // The port comes back in network byte order and must be turned round before it goes into a
        // URL.
        port_ = ntohs(address.sin_port);
        acceptor_ = std::jthread([this] { acceptAll(); });
    }
    // The order matters: shutdown wakes the blocked accept4 with an error, the join waits for
    // acceptAll to leave, and only then is the descriptor closed, so its number cannot be reused
    // under a running accept. After the join no thread adds handlers any more.
    ~OverlapCheckingServer() {
        ::shutdown(listener_, SHUT_RDWR);
        acceptor_.join();
        ::close(listener_);
        // Joining the handlers under this lock cannot deadlock, because answer() never takes the
        // mutex.
        std::lock_guard lock(mutex_);
        handlers_.clear(); // joins
    }
    // The threads hold a pointer to this object and the destructor closes its listener, so a copy
    // would close the same descriptor twice.
    OverlapCheckingServer(const OverlapCheckingServer&) = delete;
    OverlapCheckingServer& operator=(const OverlapCheckingServer&) = delete;

    std::string baseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // The high-water mark of requests held together: 1 means that each request came after the
    // previous answer.
    int mostAtOnce() const { return mostAtOnce_; }
    int requests() const { return requests_; }

private:
    // Runs on its own thread until accept4 fails with something other than an interrupted call,
    // which is how the destructor's shutdown ends it. Handing each connection to a new thread
    // keeps accepting free; answering here would queue a second connection and hide an overlap.
    void acceptAll() {
        for (;;) {
            const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return;
            }
            // Finished handlers stay in the vector until the destructor clears it.
            std::lock_guard lock(mutex_);
            handlers_.emplace_back([this, connection] { answer(connection); });
        }
    }

    // Reads one request up to its Content-Length, pauses, answers with a one-number embedding and
    // closes. The number is the running count of answers, so a returned vector tells which request
    // produced it.
    void answer(int connection) {
        // Counted from the moment of acceptance, before anything is read, so a connection whose
        // request is still on its way counts too.
        const int now = ++inFlight_;
        int most = mostAtOnce_.load();
        // Raises the maximum without a lock. A failed exchange reloads most, so the loop ends once
        // another thread has stored an equal or higher value: with now at 1 and a stored 2,
        // nothing is written.
        while (now > most && !mostAtOnce_.compare_exchange_weak(most, now)) {
        }
        std::string request;
        char buffer[4096];
        std::size_t bodyStart = std::string::npos;
        std::size_t bodyLength = 0;
        for (;;) {
            // The search runs over everything received so far, so a blank line split between two
            // reads is still found.
            if (bodyStart == std::string::npos) {
                bodyStart = request.find("\r\n\r\n");
                if (bodyStart != std::string::npos) {
                    bodyStart += 4;
                    // Header names may come in any letter case, so a lowered copy is searched
                    // while the request itself stays untouched.
                    std::string head = request.substr(0, bodyStart);
                    std::transform(head.begin(), head.end(), head.begin(),
                                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
                    // Without a length the body counts as empty and the request is complete at the
                    // end of its head.
                    if (const auto at = head.find("content-length:"); at != std::string::npos) {
                        // 15 is the length of "content-length:". stoul skips the blank after the
                        // colon and stops at the carriage return.
                        bodyLength = std::stoul(head.substr(at + 15));
                    }
                }
            }
            // With a head of 150 bytes, blank line included, and a length of 40, reading ends once
            // 190 bytes are in.
            if (bodyStart != std::string::npos && request.size() >= bodyStart + bodyLength) {
                break;
            }
            const ssize_t got = ::recv(connection, buffer, sizeof buffer, 0);
            // 0 means that the client closed its end and a negative value is an error; neither
            // will bring more bytes.
            if (got <= 0) {
                break;
            }
            request.append(buffer, static_cast<std::size_t>(got));
        }
        // Long enough for a second request to arrive if the client sent them side by side.
        std::this_thread::sleep_for(50ms);
        // Numbered after the pause, so the numbers follow the order in which requests are
        // answered.
        const int number = ++requests_;
        // The third request answered gets {"embedding":[3]}.
        const std::string body = R"({"embedding":[)" + std::to_string(number) + "]}";
        // "Connection: close" makes the client open a new connection for its next request, which
        // keeps one request to one handler and the counts meaningful.
        const std::string response =
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\nConnection: close\r\n\r\n" + body;
        // Must come before the send: a client may send its next request as soon as it has this
        // answer. Counting down afterwards could let that request find this one still held and
        // report 2 for a strictly sequential client.
        --inFlight_;
        ::send(connection, response.data(), response.size(), MSG_NOSIGNAL);
        ::close(connection);
    }

    int listener_ = -1;
    int port_ = 0;
    std::atomic<int> inFlight_{0};
    std::atomic<int> mostAtOnce_{0};
    std::atomic<int> requests_{0};
    // Guards handlers_ alone; the counters are atomic because handler threads and the test read
    // and write them without it.
    std::mutex mutex_;
    std::vector<std::jthread> handlers_;
    std::jthread acceptor_;
};

// The table fixes the joining rules. A trailing slash is not doubled, and the OpenAI path adds /v1
// unless the base already ends in it: ".../v1/" gives ".../v1/embeddings" while ".../proxy" gives
// ".../proxy/v1/embeddings". The Ollama path is appended to whatever path the base has, a /v1
// included.
TEST(EmbeddingProvider, EndpointsAndDefaults) {
    const struct {
        std::string base;
        std::string openAI;
        std::string ollama;
    } cases[] = {
        {"https://api.openai.com", "https://api.openai.com/v1/embeddings", "https://api.openai.com/api/embeddings"},
        {"https://gw.example/v1", "https://gw.example/v1/embeddings", "https://gw.example/v1/api/embeddings"},
        {"https://gw.example/v1/", "https://gw.example/v1/embeddings", "https://gw.example/v1/api/embeddings"},
        {"https://gw.example/proxy", "https://gw.example/proxy/v1/embeddings",
         "https://gw.example/proxy/api/embeddings"},
        {"http://localhost:11434", "http://localhost:11434/v1/embeddings", "http://localhost:11434/api/embeddings"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.base);
        EXPECT_EQ(EmbeddingProvider::embeddingsURL(c.base), c.openAI);
        EXPECT_EQ(EmbeddingProvider::ollamaURL(c.base), c.ollama);
    }
    EXPECT_EQ(EmbeddingProvider::defaultOllamaBaseURL, "http://localhost:11434");
    EXPECT_EQ(EmbeddingProvider::defaultModel, "nomic-embed-text");
}

TEST(EmbeddingProvider, OllamaSendsOneRequestPerTextInOrder) {
    FakeHTTPServer server;
    // The second reply pins the conversion of elements: true becomes 1, while false, strings,
    // null, objects and arrays become 0, so the vector keeps its length. 1e300 does not fit a
    // float and becomes infinity with its sign, whereas 3.4028235e38 is still the largest float.
    // The third shows that an empty embedding is an answer, not an error.
    server.script("POST", "/api/embeddings",
                  {jsonReply(R"({"embedding":[1,2.5,-0.125]})"),
                   jsonReply(R"({"embedding":[true,false,"x",null,{},[],1e300,-1e300,3.4028235e38]})"),
                   jsonReply(R"({"embedding":[],"model":"nomic"})")});
    const auto vectors = client(Backend::ollama, server.baseURL()).embed(std::vector<std::string>{"a", "b", ""});
    const float inf = std::numeric_limits<float>::infinity();
    EXPECT_THAT(vectors, ElementsAre(ElementsAre(1.0F, 2.5F, -0.125F),
                                     ElementsAre(1.0F, 0.0F, 0.0F, 0.0F, 0.0F, 0.0F, inf, -inf,
                                                 std::numeric_limits<float>::max()),
                                     ElementsAre()));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3U);
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(requests[i].method, "POST");
        EXPECT_EQ(requests[i].header("content-type"), "application/json");
        // The client was built without a key, so no such header may appear.
        EXPECT_EQ(requests[i].header("authorization"), std::nullopt);
        // Request i must carry text i, and the empty third text is sent like the others instead of
        // being skipped.
        EXPECT_EQ(bodyOf(requests[i]),
                  json::Value({{"model", "nomic-embed-text"}, {"prompt", std::vector<std::string>{"a", "b", ""}[i]}}));
    }
}

// The server holds each request for at least 50 ms, so requests sent side by side would raise
// mostAtOnce to 2 or more. The values 1 to 4 also show that the vectors come back in the order of
// the texts.
TEST(EmbeddingProvider, OllamaRequestsNeverOverlap) {
    OverlapCheckingServer server;
    const std::vector<std::string> texts = {"one", "two", "three", "four"};
    const auto vectors = client(Backend::ollama, server.baseURL()).embed(texts);
    EXPECT_THAT(vectors, ElementsAre(ElementsAre(1.0F), ElementsAre(2.0F), ElementsAre(3.0F), ElementsAre(4.0F)));
    EXPECT_EQ(server.requests(), 4);
    EXPECT_EQ(server.mostAtOnce(), 1);
}

TEST(EmbeddingProvider, OpenAICompatibleSendsAllTextsAtOnceAndOrdersByIndex) {
    FakeHTTPServer server;
    // The first answer lists its elements as 2, 0, 1 and must come back as 0, 1, 2; an index
    // written 1.0 counts as the integer 1.
    server.script(
        "POST", "/v1/embeddings",
        {jsonReply(R"({"object":"list","data":[
                      {"index":2,"embedding":[3]},{"index":0,"embedding":[1]},{"index":1.0,"embedding":[2]}]})"),
         // Without "index" (or with one that is no integer) an element keeps its position.
         jsonReply(R"({"data":[{"embedding":[10]},{"index":"0","embedding":[11]},{"index":0,"embedding":[12]}]})")});
    // The base already ends in /v1/, yet the scripted path has a single /v1, so a doubled one
    // would miss the script.
    const EmbeddingProvider openAI = client(Backend::openAICompatible, server.baseURL() + "/v1/", apiKey);
    EXPECT_THAT(openAI.embed(std::vector<std::string>{"x", "y", "z"}),
                ElementsAre(ElementsAre(1.0F), ElementsAre(2.0F), ElementsAre(3.0F)));
    // Keys 0, 1, 0: the stable sort keeps the two zeros in answer order.
    EXPECT_THAT(openAI.embed(std::vector<std::string>{"x", "y", "z"}),
                ElementsAre(ElementsAre(10.0F), ElementsAre(12.0F), ElementsAre(11.0F)));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2U);
    // The three texts travel as one "input" array, in the caller's order, whatever order the
    // answer has.
    EXPECT_EQ(bodyOf(requests[0]),
              json::Value({{"model", "nomic-embed-text"}, {"input", std::vector<std::string>{"x", "y", "z"}}}));
    EXPECT_EQ(requests[0].header("authorization"), "Bearer " + apiKey);
    EXPECT_EQ(requests[0].header("content-type"), "application/json");
}

TEST(EmbeddingProvider, AnEmptyListAsksNothingAndOneTextGivesItsVector) {
    FakeHTTPServer server;
    server.script("POST", "/api/embeddings", {jsonReply(R"({"embedding":[0.5]})")});
    server.script("POST", "/v1/embeddings", {jsonReply(R"({"data":[{"embedding":[0.25]}]})")});
    for (const Backend backend : {Backend::ollama, Backend::openAICompatible}) {
        EXPECT_TRUE(client(backend, server.baseURL()).embed(std::vector<std::string>{}).empty());
    }
    // Checked before the calls below, which do reach the server.
    EXPECT_EQ(server.requestCount(), 0U);
    // The argument's type picks the overload: a single string gives one vector, a list gives a
    // list of vectors.
    EXPECT_THAT(client(Backend::ollama, server.baseURL()).embed(std::string("t")), ElementsAre(0.5F));
    EXPECT_THAT(client(Backend::openAICompatible, server.baseURL()).embed(std::string("t")), ElementsAre(0.25F));
    // A key goes out unchanged, blanks included (the server drops only trailing ones).
    FakeHTTPServer keyed;
    keyed.script("POST", "/api/embeddings", {jsonReply(R"({"embedding":[1]})")});
    client(Backend::ollama, keyed.baseURL(), " k").embed(std::string("t"));
    // Two blanks: one belongs to "Bearer " and one to the key.
    EXPECT_EQ(keyed.requests().at(0).header("authorization"), "Bearer  k");
}

// Each row pairs a reply body with the exact detail its decode error must carry. "Missing" also
// covers a field of the wrong type, such as a string for 'embedding' or arrays where 'data' should
// hold objects. The last row is well formed but holds two vectors for the three texts sent.
TEST(EmbeddingProvider, MalformedAnswersFailWithTheirTexts) {
    const struct {
        const char* name;
        Backend backend;
        std::string body;
        std::string detail;
    } cases[] = {
        {"ollama array", Backend::ollama, "[1,2]", "embeddings response not a JSON object"},
        {"ollama no embedding", Backend::ollama, R"({"embeddings":[[1]]})", "embeddings response missing 'embedding'"},
        {"ollama embedding not an array", Backend::ollama, R"({"embedding":"1,2"})",
         "embeddings response missing 'embedding'"},
        {"openai text", Backend::openAICompatible, R"("data")", "embeddings response not a JSON object"},
        {"openai no data", Backend::openAICompatible, R"({"embeddings":[]})", "embeddings response missing 'data'"},
        {"openai data of numbers", Backend::openAICompatible, R"({"data":[[1],[2]]})",
         "embeddings response missing 'data'"},
        {"openai element without embedding", Backend::openAICompatible,
         R"({"data":[{"embedding":[1]},{"index":1,"vector":[2]}]})", "embeddings response element missing 'embedding'"},
        {"openai two for three", Backend::openAICompatible, R"({"data":[{"embedding":[1]},{"embedding":[2]}]})",
         "expected 3 embeddings, got 2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new server for each row keeps one row's script from answering the next.
        FakeHTTPServer server;
        server.script("POST", c.backend == Backend::ollama ? "/api/embeddings" : "/v1/embeddings", {jsonReply(c.body)});
        test::expectDecodeFailure(
            [&] {
                client(c.backend, server.baseURL()).embed(std::vector<std::string>{"a", "b", "c"});
            },
            c.detail);
    }

    // Not JSON at all: the parser's own error.
    FakeHTTPServer server;
    server.script("POST", "/api/embeddings", {jsonReply("<html>busy</html>")});
    // The exception type differs from the rows above: this one comes from the JSON parser and not
    // from the check of the answer's shape.
    EXPECT_THROW(client(Backend::ollama, server.baseURL()).embed(std::string("a")), json::DecodeError);
}

TEST(EmbeddingProvider, TransportFailuresReachTheCallerWithoutTheKey) {
    // Shared by the first two parts. The 401 is not retried and adds no wait, so the single 0.8
    // checked further down belongs to the 503.
    test::RecordedWaits waits;
    FakeHTTPServer server;
    server.script("POST", "/v1/embeddings", {jsonReply(R"({"error":"bad key )" + apiKey + R"("})", 401)});
    const auto refused = test::thrownBy<KLError>(
        [&] { client(Backend::openAICompatible, server.baseURL(), apiKey, waits.session()).embed(std::string("a")); });
    ASSERT_TRUE(refused.has_value());
    // The server's body stays readable in the error, with just the key replaced.
    EXPECT_EQ(*refused, KLError::providerHTTPError(401, R"({"error":"bad key <redacted>"})"));
    EXPECT_FALSE(test::mentions(*refused, apiKey));

    // Server errors are retried by the transport; the Ollama loop goes on after them.
    FakeHTTPServer busy;
    // Three requests in all: the first text meets the 503 and is sent again, and the second text
    // gets the last scripted reply once more, hence 7 twice.
    busy.script("POST", "/api/embeddings", {jsonReply("overloaded", 503), jsonReply(R"({"embedding":[7]})")});
    EXPECT_THAT(client(Backend::ollama, busy.baseURL(), "", waits.session()).embed(std::vector<std::string>{"a", "b"}),
                ElementsAre(ElementsAre(7.0F), ElementsAre(7.0F)));
    EXPECT_THAT(waits.waits(), ElementsAre(0.8));

    // The first failure ends an Ollama call: nothing more is sent.
    FakeHTTPServer missing;
    missing.script("POST", "/api/embeddings", {jsonReply("model not found", 404)});
    const auto notFound = test::thrownBy<KLError>([&] {
        client(Backend::ollama, missing.baseURL()).embed(std::vector<std::string>{"a", "b", "c"});
    });
    ASSERT_TRUE(notFound.has_value());
    EXPECT_EQ(*notFound, KLError::providerHTTPError(404, "model not found"));
    // Three texts were given, but the 404 on the first is neither retried nor followed by the
    // other two.
    EXPECT_EQ(missing.requestCount(), 1U);

    // Only HTTP and HTTPS are spoken.
    const auto scheme =
        test::thrownBy<KLError>([&] { client(Backend::ollama, "ftp://127.0.0.1:1", apiKey).embed(std::string("a")); });
    ASSERT_TRUE(scheme.has_value());
    EXPECT_EQ(*scheme, KLError::providerTransport("non-HTTP response"));
}

TEST(EmbeddingProvider, CancellingEndsAStalledRequestPromptly) {
    FakeHTTPServer server;
    // The reply is held back for 10 s, well beyond the 5 s allowed below, so a call that waited
    // for it would fail the check.
    server.script("POST", "/api/embeddings",
                  {test::FakeReply{200, R"({"embedding":[1]})", "application/json", {}, 10s}});
    std::stop_source stop;
    std::atomic<std::chrono::steady_clock::time_point> stopped{};
    // The stop comes once the server holds the request, however long a busy machine takes to send it.
    std::jthread canceller([&] {
        const auto giveUp = std::chrono::steady_clock::now() + 30s;
        // The limit lets this thread finish even if no request arrives; the stop is then requested
        // all the same.
        while (server.requestCount() == 0 && std::chrono::steady_clock::now() < giveUp) {
            std::this_thread::sleep_for(10ms);
        }
        // Stored before the stop is requested, so the time is already there when the stopped call
        // returns and the test reads it.
        stopped = std::chrono::steady_clock::now();
        stop.request_stop();
    });
    const auto error = test::thrownBy<KLError>([&] {
        client(Backend::ollama, server.baseURL()).embed(std::vector<std::string>{"a", "b"}, stop.get_token());
    });
    EXPECT_LT(std::chrono::steady_clock::now() - stopped.load(), 5s);
    ASSERT_TRUE(error.has_value());
    // A stop during a request surfaces as a transport error, and the second text is not sent.
    EXPECT_EQ(error->kind(), KLError::Case::providerTransport);
    EXPECT_EQ(server.requestCount(), 1U);
}

} // namespace
} // namespace kl
