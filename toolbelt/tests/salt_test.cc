/*
 * Checks how GetDigestSalt finds, validates and reports the digest salt, and that the toolbelt's
 * MD5 functions agree with the digest library. The fixture points TABULO_HOME at a temporary
 * folder, and Configure writes Locale/SystemConfig.ini there before the reader is called. Since
 * TABULO_DIGEST_SALT takes precedence over the file, it is cleared before and after each test.
 */
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "digest/Digest.h"
#include "testsupport/temp_dir.h"
#include "toolbelt/Toolbelt.h"

namespace {

using testsupport::TempDir;

class SaltTest : public ::testing::Test {
  protected:
    void SetUp() override {
        unsetenv("TABULO_DIGEST_SALT");
        setenv("TABULO_HOME", home.path().c_str(), 1);
        // Configure and the sample copy write into this folder, so it has to exist first.
        std::filesystem::create_directories(home / "Locale");
    }
    void TearDown() override {
        unsetenv("TABULO_DIGEST_SALT");
        unsetenv("TABULO_HOME");
    }
    void Configure(const std::string& ini) {
        testsupport::WriteFile(home / "Locale/SystemConfig.ini", ini);
    }

    TempDir home;
    // Room for 15 salt characters and a closing zero byte, which lets the tests read it as a C
    // string.
    std::array<unsigned char, 16> salt{};
    std::string error;
};

TEST_F(SaltTest, ReadFromTheConfigurationFile) {
    Configure("[Security]\r\nDigestSalt=Tq7#kP2$vW9!mZ4\r\n");
    ASSERT_TRUE(TavelUtil::GetDigestSalt(salt, error)) << error;
    EXPECT_EQ(std::string(reinterpret_cast<char*>(salt.data())), "Tq7#kP2$vW9!mZ4");
    EXPECT_EQ(salt[15], 0);
}

TEST_F(SaltTest, EnvironmentOverridesTheFile) {
    Configure("[Security]\nDigestSalt=Tq7#kP2$vW9!mZ4\n");
    setenv("TABULO_DIGEST_SALT", "AAAAABBBBBCCCCC", 1);
    ASSERT_TRUE(TavelUtil::GetDigestSalt(salt, error)) << error;
    EXPECT_EQ(std::string(reinterpret_cast<char*>(salt.data())), "AAAAABBBBBCCCCC");
}

TEST_F(SaltTest, MissingOrMalformedIsAnErrorThatKeepsTheValueSecret) {
    // Each case is built to break one rule. sixteen-chars-xx is one byte too long, while the two
    // "printable" values are exactly 15 bytes (7 + 2 + 6 for the one with a two-byte UTF-8
    // letter), so their length cannot be what refuses them.
    struct Case {
        const char* ini;
        const char* env;
        const char* mentions;
    } cases[] = {
        {"", nullptr, "not set"},
        {"[Security]\nDigestSalt=\n", nullptr, "SystemConfig.ini"},
        {"[Security]\nDigestSalt=tooShortSalt\n", nullptr, "exactly 15"},
        {"", "sixteen-chars-xx", "exactly 15"},
        {"", "fifteen\xC3\xA4-chars", "printable"},
        {"", "with\ttab-chars!", "printable"},
        // The shipped sample's placeholder is publicly known: never a salt.
        {"[Security]\nDigestSalt=change-me-15chr\n", nullptr, "placeholder"},
        {"", "change-me-15chr", "placeholder"},
    };
    for (const auto& c : cases) {
        Configure(c.ini);
        if (c.env != nullptr) {
            setenv("TABULO_DIGEST_SALT", c.env, 1);
        } else {
            unsetenv("TABULO_DIGEST_SALT");
        }
        // Emptied so that the message of the case before cannot satisfy the search.
        error.clear();
        EXPECT_FALSE(TavelUtil::GetDigestSalt(salt, error)) << c.ini << c.env;
        EXPECT_NE(error.find(c.mentions), std::string::npos) << error;
        // The message may name the broken rule but must not echo the rejected value.
        EXPECT_EQ(error.find("tooShortSalt"), std::string::npos) << error;
        EXPECT_EQ(error.find("sixteen"), std::string::npos) << error;
    }
}

// The sample an operator copies sets no salt: the reader says it is not set.
TEST_F(SaltTest, TheShippedSampleSetsNoSalt) {
    std::filesystem::copy_file(OPERATOR_SAMPLES "/SystemConfig.ini",
                               home / "Locale/SystemConfig.ini");
    EXPECT_FALSE(TavelUtil::GetDigestSalt(salt, error));
    EXPECT_NE(error.find("not set"), std::string::npos) << error;
}

TEST_F(SaltTest, ForwardersGiveDigestsResults) {
    // 15 characters plus the literal's terminator make 16 bytes, the size of the fixture's salt
    // array.
    const auto* s = reinterpret_cast<const unsigned char*>("Tq7#kP2$vW9!mZ4");
    char viaToolbelt[33] = {}, viaDigest[33] = {};
    EXPECT_EQ(
        TavelUtil::MD5EncryptStr(reinterpret_cast<const unsigned char*>("abc"), 3, s, viaToolbelt),
        1);
    EXPECT_STREQ(viaToolbelt, "FCDB7AF9A9FFBF18E12597111EDFEDB3");
    // A null input is accepted with length 0 and refused with length 5.
    EXPECT_EQ(TavelUtil::MD5EncryptStr(nullptr, 0, s, viaToolbelt), 1);
    EXPECT_EQ(TavelUtil::MD5EncryptStr(nullptr, 5, s, viaToolbelt), 0);

    testsupport::WriteFile(home / "f", "abc");
    std::string path = home / "f";
    std::wstring wide(path.begin(), path.end());
    EXPECT_EQ(TavelUtil::_wMD5EncryptFile(wide.c_str(), s, viaToolbelt), 1);
    // The narrow-path function serves as the reference for the wide one.
    EXPECT_EQ(MD5EncryptFile(path.c_str(), s, viaDigest), 1);
    EXPECT_STREQ(viaToolbelt, viaDigest);
    EXPECT_EQ(TavelUtil::_wMD5EncryptFile(L"/no/such", s, viaToolbelt), MD5_FILE_FAILED);
}

}  // namespace
