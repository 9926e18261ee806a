/*
 * Exercises reverse geocoding: the Nominatim client, the limiter that spaces its requests, and a
 * mock that returns a fixed name. A geocode call takes a slot from the limiter, sends a GET to a
 * scripted loopback server and returns the trimmed display name from the JSON reply. The limiter
 * gets its clock and its sleeper from outside, so the tests supply a hand-moved clock and check
 * the waits that were asked for without sitting through them. Retry waits belong to the URL
 * session and are recorded apart from the limiter's.
 */
#include "KLVision/GeocodingProvider.h"

#include "ClientTestSupport.h"
#include "KLCore/Cancellation.h"
#include "Support/FakeHTTPServer.h"
#include "VisionTestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <clocale>
#include <thread>

namespace kl {
namespace {

using namespace std::chrono_literals;
using test::FakeHTTPServer;
using test::FakeReply;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using TimePoint = std::chrono::steady_clock::time_point;

// A clock that moves only when told to, and a sleeper that records each wait and returns at once.
class FakeTime {
public:
    // Both callbacks keep a pointer to this object, so it must outlive each limiter made here and
    // the providers that use it; the tests declare it first for that reason. The lock is needed
    // because providers call in from several threads.
    std::shared_ptr<GeocodingRateLimiter> limiter() {
        return std::make_shared<GeocodingRateLimiter>(
            [this] {
                std::lock_guard lock(mutex_);
                return now_;
            },
            [this](std::chrono::nanoseconds wait, std::stop_token) {
                std::lock_guard lock(mutex_);
                // Recording a wait does not move the clock. With the clock standing still, later
                // slots therefore pile up further and further ahead of it, which the test with two
                // clients relies on.
                waits_.push_back(std::chrono::duration<double>(wait).count());
            });
    }
    void advance(std::chrono::nanoseconds by) {
        std::lock_guard lock(mutex_);
        now_ += by;
    }
    TimePoint now() const {
        std::lock_guard lock(mutex_);
        return now_;
    }
    // Threads reach the sleeper in no fixed order, so the waits are compared sorted. Sorting a
    // copy leaves the record as it was.
    std::vector<double> sortedWaits() const {
        std::lock_guard lock(mutex_);
        std::vector<double> sorted = waits_;
        std::sort(sorted.begin(), sorted.end());
        return sorted;
    }

private:
    mutable std::mutex mutex_;
    TimePoint now_ = TimePoint(1000s);
    std::vector<double> waits_;
};

// Callers vary the address, the limiter and the session. The interval is one second, as the waits
// expected below show.
NominatimProvider nominatim(const std::string& baseURL, std::shared_ptr<GeocodingRateLimiter> limiter,
                            std::shared_ptr<const URLSession> session = URLSession::shared()) {
    return NominatimProvider(baseURL, std::string(NominatimProvider::defaultUserAgent), 30, 1, std::move(session),
                             std::move(limiter));
}

TEST(NominatimProvider, ReverseURLHasSixDecimalsWhateverTheLocale) {
    const char* previous = std::setlocale(LC_ALL, nullptr);
    // Copied at once, because the next setlocale call may overwrite the string that this pointer
    // refers to.
    const std::string saved = previous != nullptr ? previous : "C";
    // German writes a decimal comma, so formatting that followed the locale would give
    // lat=48,858370. The test needs this locale installed and fails here without it.
    ASSERT_NE(std::setlocale(LC_ALL, "de_DE.UTF-8"), nullptr);
    const std::string query = "&format=json&zoom=10&addressdetails=1";
    // The rows show rounding to six decimals (2.2944813 gives 2.294481), a tiny negative that
    // keeps its sign as -0.000000, a trailing slash that is not doubled, a base path that is kept,
    // and 91 and -200 passing through without a range check.
    const struct {
        std::string base;
        double latitude;
        double longitude;
        std::string expected;
    } cases[] = {
        {"https://nominatim.example", 48.8583701, 2.2944813,
         "https://nominatim.example/reverse?lat=48.858370&lon=2.294481" + query},
        {"https://nominatim.example/", 48.8583701, -0.00000001,
         "https://nominatim.example/reverse?lat=48.858370&lon=-0.000000" + query},
        {"http://127.0.0.1:8088/osm/", -33.8567844, 151.2152967,
         "http://127.0.0.1:8088/osm/reverse?lat=-33.856784&lon=151.215297" + query},
        {"http://127.0.0.1:8088/osm", 91, -200,
         "http://127.0.0.1:8088/osm/reverse?lat=91.000000&lon=-200.000000" + query},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.base);
        EXPECT_EQ(NominatimProvider::reverseURL(c.base, c.latitude, c.longitude), c.expected);
    }
    // The locale belongs to the whole process, so later tests would inherit it. The loop uses
    // EXPECT and not ASSERT, so a mismatch there still reaches this line.
    std::setlocale(LC_ALL, saved.c_str());
}

TEST(NominatimProvider, AsksWithItsUserAgentAndReturnsTheTrimmedDisplayName) {
    FakeHTTPServer server;
    server.script("GET", "/reverse",
                  {test::jsonReply(R"({"place_id":1,"licence":"Data (c) contributors","lat":"43.29","lon":"5.37",)"
                                   R"("display_name":"  Marseille, Bouches-du-Rh\u00f4ne, France \n",)"
                                   R"("address":{"city":"Marseille","country":"France"}})")});
    FakeTime time;
    const GeocodingResponse response =
        nominatim(server.baseURL(), time.limiter()).geocode(GeocodingRequest{43.2951, 5.3744}, {});
    EXPECT_EQ(response.displayName, "Marseille, Bouches-du-Rh\u00f4ne, France");

    const auto received = server.requests();
    ASSERT_EQ(received.size(), 1u);
    const test::RecordedRequest& sent = received[0];
    EXPECT_EQ(sent.method, "GET");
    EXPECT_EQ(sent.header("user-agent"), NominatimProvider::defaultUserAgent);
    EXPECT_EQ(sent.header("accept"), "application/json");
    const std::multimap<std::string, std::string> query = {
        {"lat", "43.295100"}, {"lon", "5.374400"}, {"format", "json"}, {"zoom", "10"}, {"addressdetails", "1"}};
    // Comparing the whole map also rules out extra or repeated parameters.
    EXPECT_EQ(sent.query, query);
    EXPECT_TRUE(NominatimProvider::defaultUserAgent.starts_with("kinolog/1.0 ("));
    EXPECT_TRUE(NominatimProvider::defaultBaseURL.starts_with("https://"));
}

TEST(NominatimProvider, AnswersWithoutAPlaceAndFailedRequestsGiveThePartsErrors) {
    // Each body fails at a different step: parsing, the top-level type, the field's presence and
    // type, and its content after trimming. A number counts as missing, while a string of blanks
    // counts as empty.
    const std::pair<std::string, std::string> cases[] = {
        {"<html><body>Bandwidth limit exceeded</body></html>", "nominatim response is not valid JSON"},
        {R"([{"display_name":"x"}])", "nominatim response not a JSON object"},
        {R"({"error":"Unable to geocode"})", "nominatim response missing 'display_name'"},
        {R"({"display_name":42})", "nominatim response missing 'display_name'"},
        {R"({"display_name":" \n\t "})", "nominatim response has empty 'display_name'"},
    };
    for (const auto& [body, detail] : cases) {
        SCOPED_TRACE(body);
        test::expectDecodeFailure([&] { NominatimProvider::parseResponse(body); }, detail);
    }

    FakeHTTPServer server;
    // Different base paths let one server hold a script for each failure.
    server.script("GET", "/busy/reverse", {FakeReply{503, "try later", "text/plain", {}, {}}});
    server.script("GET", "/page/reverse", {FakeReply{200, "<html>ok</html>", "text/html", {}, {}}});
    FakeTime time;
    test::RecordedWaits backOff;
    const auto busy = test::thrownBy<KLError>([&] {
        nominatim(server.baseURL() + "/busy", time.limiter(), backOff.session()).geocode({1, 2}, {});
    });
    ASSERT_TRUE(busy.has_value());
    EXPECT_EQ(busy->kind(), KLError::Case::providerHTTPError);
    EXPECT_EQ(busy->number(), 503);
    EXPECT_EQ(busy->text(), "try later");
    EXPECT_THAT(backOff.waits(), ElementsAre(0.8, 1.6)) << "retries are spaced by the transport";
    // The first slot of a fresh limiter needs no wait. This must be checked before the next call,
    // which takes a second slot on a clock that has not moved and so records one.
    EXPECT_EQ(time.sortedWaits(), std::vector<double>{}) << "one slot per call, none for the retries";
    test::expectDecodeFailure(
        [&] {
            nominatim(server.baseURL() + "/page", time.limiter()).geocode({1, 2}, {});
        },
        "nominatim response is not valid JSON");
}

// With the first slot at T, the second is asked for at T+0.3 and waits 0.7. The clock then stands
// at T+2.3, past the next due time of T+2, so the third comes at once; the fourth follows it with
// an interval of 0.25 and waits 0.25.
TEST(GeocodingRateLimiter, SpacesEachSlotFromTheOneBefore) {
    FakeTime time;
    const auto limiter = time.limiter();
    EXPECT_FALSE(limiter->lastRequestAt().has_value());
    limiter->waitForSlot(1, {});
    EXPECT_EQ(limiter->lastRequestAt(), time.now()) << "the first slot at once";
    time.advance(300ms);
    limiter->waitForSlot(1, {});
    time.advance(2s);
    limiter->waitForSlot(1, {});
    limiter->waitForSlot(0.25, {});
    EXPECT_THAT(time.sortedWaits(), ElementsAre(0.25, 0.7));

    // A cancelled wait is no error: the request that follows meets the cancellation.
    GeocodingRateLimiter cancelling(std::chrono::steady_clock::now,
                                    [](std::chrono::nanoseconds, std::stop_token) { throw CancellationError(); });
    cancelling.waitForSlot(5, {});
    // The first call has its slot at once and does not need the sleeper. This second one falls
    // inside the 5 s interval, so the sleeper throws and the limiter has to absorb it.
    EXPECT_NO_THROW(cancelling.waitForSlot(5, {}));
}

TEST(GeocodingRateLimiter, TwoClientsAtOnceNeverGetSlotsCloserThanTheInterval) {
    FakeHTTPServer server;
    server.script("GET", "/reverse", {test::jsonReply(R"({"display_name":"Somewhere"})")});
    FakeTime time;
    const auto limiter = time.limiter();
    const NominatimProvider first = nominatim(server.baseURL(), limiter);
    // A different spelling of the same base gives a separate client; what the two have in common
    // is the limiter.
    const NominatimProvider second = nominatim(server.baseURL() + "/", limiter);

    constexpr int callsPerClient = 4;
    std::vector<std::jthread> callers;
    std::atomic<int> named{0};
    for (int i = 0; i < callsPerClient; ++i) {
        for (const NominatimProvider* client : {&first, &second}) {
            // The pointer is captured by value because the loop variable changes with each pass.
            // The counter is captured by reference and outlives the threads, which are joined
            // before it is read.
            callers.emplace_back([client, &named] {
                if (client->geocode({10, 20}, {}).displayName == "Somewhere") {
                    ++named;
                }
            });
        }
    }
    callers.clear(); // joins
    EXPECT_EQ(named, 2 * callsPerClient);
    EXPECT_EQ(server.requestCount(), 2u * callsPerClient);
    // The clock stood still, so the k-th caller waited k intervals: every slot one second apart.
    std::vector<double> expected;
    // Starts at 1 because the first of the eight callers does not wait: the expected waits are 1
    // to 7 seconds.
    for (int k = 1; k < 2 * callsPerClient; ++k) {
        expected.push_back(k);
    }
    EXPECT_THAT(time.sortedWaits(), ElementsAreArray(expected));

    // Clients built without a limiter share the program's one.
    const NominatimProvider a(std::string(NominatimProvider::defaultBaseURL),
                              std::string(NominatimProvider::defaultUserAgent), 30, 1, URLSession::shared());
    // Its address, agent and numbers differ from those of a, and it still gets the same limiter,
    // so the spacing holds across the program and not per client.
    const NominatimProvider b("https://other.example", "ua", 5, 2, URLSession::shared());
    EXPECT_EQ(a.limiter(), GeocodingRateLimiter::shared());
    EXPECT_EQ(b.limiter(), a.limiter());
    EXPECT_EQ(a.providerId(), "nominatim");
}

TEST(MockGeocodingProvider, NamesEveryPositionWithItsFixedName) {
    const MockGeocodingProvider mock("mock-geo", "Testville");
    EXPECT_EQ(mock.providerId(), "mock-geo");
    // The second position lies outside the range of real coordinates and is answered like the
    // first.
    for (const GeocodingRequest request : {GeocodingRequest{0, 0}, GeocodingRequest{123.4, -500}}) {
        EXPECT_EQ(mock.geocode(request, {}).displayName, "Testville");
    }
}

} // namespace
} // namespace kl
