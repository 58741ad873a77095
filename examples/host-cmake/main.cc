// A host program that links three of the libraries: it makes an identifier,
// digests a text with a salt and writes a user line to its log.
#include <chronicle/Chronicle.h>
#include <digest/Digest.h>
#include <toolbelt/Toolbelt.h>

#include <cstdio>

int main() {
    char id[21] = {};
    GetGUID(id);

    const unsigned char salt[16] = "Tq7#kP2$vW9!mZ4";
    char digest[33];
    MD5EncryptStr(reinterpret_cast<const unsigned char*>("abc"), 3, salt, digest);

    LogUser("HostExample", "main.cc", __LINE__, "made %s", id);
    std::printf("%s %s\n", id, digest);
    return 0;
}
