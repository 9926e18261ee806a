#pragma once

#include "KLCore/Errors.h"
#include "KLVision/URLSession.h"
#include "KLVision/VisionProvider.h"
#include "Support/FakeHTTPServer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

namespace kl::test {

// A session whose back-off waits return at once and are only recorded, in seconds.
class RecordedWaits {
public:
    std::shared_ptr<const URLSession> session() {
        return std::make_shared<const URLSession>([this](std::chrono::nanoseconds duration, std::stop_token) {
            std::lock_guard lock(mutex_);
            waits_.push_back(std::chrono::duration<double>(duration).count());
        });
    }
    std::vector<double> waits() const {
        std::lock_guard lock(mutex_);
        return waits_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<double> waits_;
};

// Three small frames with distinct bytes (not real JPEGs: the clients only pass the bytes on).
inline std::vector<ExtractedFrame> sampleFrames() {
    return {ExtractedFrame{CMTimecode{0}, {0xFF, 0xD8, 0x01}, 4, 3},
            ExtractedFrame{CMTimecode{1.5}, {0xFF, 0xD8, 0x02, 0x7F}, 4, 3},
            ExtractedFrame{CMTimecode{61.25}, {0xFF, 0xD8, 0x03, 0x00, 0xFE}, 4, 3}};
}

inline SourceMetadata sampleSource() {
    return SourceMetadata{"harbour walk.mp4", 5.0,     "1920x1080", 25.0, "h264", 1234,
                          std::nullopt,       Date{0}, std::nullopt};
}

inline VisionRequest sampleRequest(std::vector<ExtractedFrame> frames = sampleFrames()) {
    return VisionRequest{
        "SYSTEM PROMPT", "USER PROMPT", std::move(frames), sampleSource(), SamplingStrategy::adaptive, 16384, 0.2};
}

// True when the error's message or payload contains `secret`.
inline bool mentions(const KLError& error, const std::string& secret) {
    return error.message().find(secret) != std::string::npos || error.text().find(secret) != std::string::npos;
}

inline FakeReply jsonReply(std::string body, int status = 200) {
    return FakeReply{status, std::move(body), "application/json", {}, {}};
}

// One answer body and what reading it gives: the raw text, or (when that is empty) the detail of
// the decode failure.
struct AnswerCase {
    const char* name;
    std::string body;
    std::string expectedText;
    std::string expectedError;
};

template <class Client>
void expectAnswers(const Client& client, std::span<const AnswerCase> cases) {
    for (const AnswerCase& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.expectedText.empty()) {
            EXPECT_EQ(client.parseResponse(c.body).rawText, c.expectedText);
            continue;
        }
        try {
            client.parseResponse(c.body);
            ADD_FAILURE() << "parsed";
        } catch (const KLError& error) {
            EXPECT_EQ(error.kind(), KLError::Case::providerDecodeFailure);
            EXPECT_EQ(error.text(), c.expectedError);
        }
    }
}

} // namespace kl::test
