/*
 * Round-trips the foobar vectors, which cover two, one and no padding characters, plus raw zero
 * and high bytes, and checks that decoding refuses text that is not canonical.
 */
#include "backup_app/platform/base64.h"

#include <gtest/gtest.h>

namespace tavorel::platform {
namespace {

TEST(Base64, KnownVectorsRoundTrip) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {std::string("\0\xff\xfe", 3), "AP/+"},
    };
    for (const auto& [plain, encoded] : cases) {
        EXPECT_EQ(base64_encode(plain), encoded);
        EXPECT_EQ(base64_decode(encoded), plain) << encoded;
    }
}

TEST(Base64, RejectsWhatIsNotCanonical) {
    // Each one is refused for its own reason: missing or extra padding, nonzero unused bits
    // ("Zh==", "Zm9="), whitespace, a URL-safe letter, padding alone, or text after the padding.
    for (const char* bad : {"Zg", "Zg=", "Z===", "Zh==", "Zm9=", "Zm 9v", "Zm9v\n", "Zm-v", "====", "Zg==Zg=="})
        EXPECT_FALSE(base64_decode(bad).has_value()) << bad;
}

}  // namespace
}  // namespace tavorel::platform
