/*
 * Finds the digest salt and checks it fully before copying a byte, so `salt` is unchanged whenever
 * the result is false. Nothing is cached: each call reads the environment, and if need be the INI
 * file, again. The digest functions take the salt as an argument and forward to the global
 * functions of the same names.
 */
#include <cstdlib>
#include <string>

#include "digest/Digest.h"
#include "platform/fs.h"
#include "platform/profile.h"
#include "toolbelt/Toolbelt.h"

namespace TavelUtil {

bool GetDigestSalt(std::array<unsigned char, 16>& salt, std::string& error) {
    try {
        std::string value;
        std::string source;
        // An empty variable counts as unset. One that is set but malformed fails below; it does
        // not fall back to the file.
        if (const char* env = std::getenv("TABULO_DIGEST_SALT"); env != nullptr && *env != '\0') {
            value = env;
            source = "TABULO_DIGEST_SALT";
        } else {
            std::string file = platform::InstallFolder() + "Locale/SystemConfig.ini";
            auto configured = platform::ReadProfileValue(file, "Security", "DigestSalt");
            if (!configured || configured->empty()) {
                error =
                    "the digest salt is not set: set TABULO_DIGEST_SALT, or DigestSalt in section "
                    "[Security] of " +
                    file;
                return false;
            }
            value = *configured;
            source = "DigestSalt in " + file;
        }
        // The value itself is never repeated in the error: it is a secret.
        if (value.size() != 15) {
            // The size is in bytes, so a character outside ASCII may count more than once.
            error = "the digest salt (" + source + ") must be exactly 15 characters, not " +
                    std::to_string(value.size());
            return false;
        }
        for (unsigned char c : value) {
            if (c < 0x20 || c > 0x7E) {
                error = "the digest salt (" + source + ") must be printable ASCII characters only";
                return false;
            }
        }
        // The shipped sample's value (and any "change-me" text like it) is
        // known to everyone who has read the sample.
        if (value.rfind("change-me", 0) == 0) {
            // Only the start of the value is compared: "change-me-12345" has 15 printable
            // characters and passes the checks above, but is refused here.
            error = "the digest salt (" + source +
                    ") is the sample's placeholder: choose a secret of your own";
            return false;
        }
        for (size_t i = 0; i < 15; ++i) {
            salt[i] = static_cast<unsigned char>(value[i]);
        }
        salt[15] = 0;
        error.clear();
        return true;
    } catch (...) {
        error = "the digest salt could not be read";
        return false;
    }
}

int MD5EncryptStr(const unsigned char* data, unsigned int length, const unsigned char* salt,
                  char* out) {
    if ((data == nullptr && length != 0) || salt == nullptr || out == nullptr) {
        return 0;
    }
    // Null data with length 0 is a valid empty input; this byte gives it a real address.
    static const unsigned char kEmpty = 0;
    // Without the leading "::" the name would resolve to this function and recurse forever.
    return ::MD5EncryptStr(data != nullptr ? data : &kEmpty, length, salt, out);
}

int _wMD5EncryptFile(const wchar_t* path, const unsigned char* salt, char* out) {
    return ::_wMD5EncryptFile(path, salt, out);
}

}  // namespace TavelUtil
