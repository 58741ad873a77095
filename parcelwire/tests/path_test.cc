// Client paths to server paths: the gallery, the user's folder, and nothing
// outside them.
#include <string>

#include <gtest/gtest.h>

#include "PathResolve.h"
#include "Sessions.h"

namespace {

using parcelwire::ResolveDeletePath;
using parcelwire::ResolvePath;

const std::wstring kGallery = L"/srv/Gallery1/Gallery";
const std::wstring kPrivate = L"/srv/FTPrivate";

TEST(ResolvePath, MapsGalleryAndPrivatePaths) {
    struct Case {
        std::string sent;
        std::wstring expected;
    };
    const Case cases[] = {
        {"Rootlist", kGallery},
        {"Rootlist\\Maths\\lesson1.ppt", kGallery + L"/Maths/lesson1.ppt"},
        {"Rootlist/Maths", kGallery + L"/Maths"},
        {"Private", kPrivate + L"/187906"},
        {"Private\\notes.doc", kPrivate + L"/187906/notes.doc"},
        // Any seven characters stand for the user's folder.
        {"Xyzzy12\\notes.doc", kPrivate + L"/187906/notes.doc"},
        // Too short, or a rest that is not below the root.
        {"Privat", L""},
        {"", L""},
        {"Rootlist2\\secret.txt", L""},
        {"Private0\\x.txt", L""},
        {"Rootlist\\..\\etc\\passwd", L""},
        {"Rootlist/../etc/passwd", L""},
        {"Rootlist\\Maths\\..", L""},
        {"Private\\..\\187907\\x.txt", L""},
        {"Private/a/../../x.txt", L""},
        {std::string("Rootlist\\a.txt\0/..", 18), L""},
        // Dots that are not a ".." component are ordinary names.
        {"Rootlist\\..hidden\\a..b.txt", kGallery + L"/..hidden/a..b.txt"},
        {"Rootlist\\" + std::string(2000, 'a'), L""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ResolvePath(c.sent, kGallery, kPrivate, parcelwire::kFirstUserNumber), c.expected)
            << c.sent;
    }
    // Without a session the private paths point at folder 0, which is no one's.
    EXPECT_EQ(ResolvePath("Private\\a.txt", kGallery, kPrivate, 0), kPrivate + L"/0/a.txt");
}

TEST(ResolveDeletePath, OnlyPrivatePathsResolve) {
    struct Case {
        std::string sent;
        std::wstring expected;
    };
    const Case cases[] = {
        {"Private\\notes.doc", kPrivate + L"/187906/notes.doc"},
        {"Xyzzy12\\notes.doc", L""},
        {"Rootlist\\a.txt", L""},
        {"Private\\..\\187907\\notes.doc", L""},
        {"Private/../../etc/passwd", L""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ResolveDeletePath(c.sent, kPrivate, 187906), c.expected) << c.sent;
    }
}

}  // namespace
