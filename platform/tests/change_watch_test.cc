/*
 * Runs ChangeWatch on real temporary folders and checks when Changed() reports that a folder must
 * be looked through again. A true answer uses up what has been seen so far, so most steps make a
 * change, expect true and then expect false. Since a fresh watch also answers true once, each test
 * takes that first answer before it starts to count events. A long maximum age keeps time out of
 * the result, except where ageing itself is tested.
 */
#include "platform/change_watch.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "testsupport/temp_dir.h"

namespace platform {
namespace {

using testsupport::TempDir;
using namespace std::chrono_literals;

constexpr std::uint32_t kAll =
    IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO;

TEST(ChangeWatch, EveryKindOfChangeIsSeenByTheNextCheckAndOnlyOnce) {
    TempDir dir;
    testsupport::WriteFile(dir / "a.txt", "a");
    // With an age limit of one hour no look falls due during the test, so a true answer must come
    // from an event or from the new watch.
    ChangeWatch watch(kAll, 1h);
    watch.Watch(dir.path());
    EXPECT_TRUE(watch.Changed());  // a new watch has not been looked through yet
    EXPECT_FALSE(watch.Changed());
    struct Case {
        const char* what;
        std::function<void()> change;
    };
    // The cases build on each other and must keep their order: the b.txt made first is renamed
    // over a.txt in the third, and the fourth deletes the result.
    const Case cases[] = {
        {"file created", [&] { testsupport::WriteFile(dir / "b.txt", "b"); }},
        {"file rewritten", [&] { testsupport::WriteFile(dir / "a.txt", "again"); }},
        {"file renamed over another",
         [&] { std::filesystem::rename(dir / "b.txt", dir / "a.txt"); }},
        {"file deleted", [&] { std::filesystem::remove(dir / "a.txt"); }},
        {"folder made inside", [&] { std::filesystem::create_directory(dir / "sub"); }},
    };
    for (const Case& c : cases) {
        c.change();
        EXPECT_TRUE(watch.Changed()) << c.what;
        // One change can raise several events, such as create, modify and close for a new file. A
        // single check has to take them all, or this one would still answer true.
        EXPECT_FALSE(watch.Changed()) << c.what;
    }
}

TEST(ChangeWatch, EventsOutsideTheMaskAndOtherFoldersAreNotChanges) {
    TempDir dir;
    std::filesystem::create_directory(dir / "watched");
    testsupport::WriteFile(dir / "watched/log.txt", "");
    // The mask has no create or modify bits, so neither writing to the log nor closing it counts.
    ChangeWatch watch(IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO, 1h);
    watch.Watch(dir / "watched");
    ASSERT_TRUE(watch.Changed());
    testsupport::WriteFile(dir / "watched/log.txt", "appended");  // a modification
    testsupport::WriteFile(dir / "elsewhere.txt", "x");
    EXPECT_FALSE(watch.Changed());
    // Moving the file out raises IN_MOVED_FROM in the watched folder; the folder it lands in is
    // not watched.
    std::filesystem::rename(dir / "watched/log.txt", dir / "log.old");
    EXPECT_TRUE(watch.Changed());
}

TEST(ChangeWatch, AFolderThatCannotBeWatchedIsAlwaysChangedUntilItCanBe) {
    TempDir dir;
    ChangeWatch watch(kAll, 1h);
    watch.Watch(dir / "later");
    EXPECT_TRUE(watch.Changed());
    EXPECT_TRUE(watch.Changed());  // still missing: every check must look
    std::filesystem::create_directory(dir / "later");
    // The check that manages to set the watch still answers true, because anything done in the
    // folder before that moment raised no event.
    EXPECT_TRUE(watch.Changed());  // watched from now on
    EXPECT_FALSE(watch.Changed());
    // Deleted and made again: the old watch ended with the folder.
    std::filesystem::remove(dir / "later");
    EXPECT_TRUE(watch.Changed());
    std::filesystem::create_directory(dir / "later");
    EXPECT_TRUE(watch.Changed());
    EXPECT_FALSE(watch.Changed());
    // Proves that the second watch really delivers events and is not just quiet.
    testsupport::WriteFile(dir / "later/x.txt", "x");
    EXPECT_TRUE(watch.Changed());
}

TEST(ChangeWatch, UnwatchedFoldersStopCountingAndAgeForcesALook) {
    TempDir dir;
    std::filesystem::create_directory(dir / "a");
    std::filesystem::create_directory(dir / "b");
    ChangeWatch watch(kAll, 1h);
    watch.Watch(dir / "a");
    watch.Watch(dir / "b");
    watch.Watch(dir / "b");  // counted: one Unwatch leaves it watched
    ASSERT_TRUE(watch.Changed());
    watch.Unwatch(dir / "b");
    // The second Watch on this folder is still in force, so the new file is reported.
    testsupport::WriteFile(dir / "b/x.txt", "x");
    EXPECT_TRUE(watch.Changed());
    watch.Unwatch(dir / "b");
    watch.Unwatch(dir / "missing");  // never watched: nothing happens
    testsupport::WriteFile(dir / "b/y.txt", "y");
    EXPECT_FALSE(watch.Changed());

    ChangeWatch aging(kAll, 20ms);
    aging.Watch(dir / "a");
    ASSERT_TRUE(aging.Changed());
    // 30 ms is longer than the 20 ms limit, so the next check is due although the folder was not
    // touched.
    usleep(30000);
    EXPECT_TRUE(aging.Changed());  // nothing seen, but a look is due
}

}  // namespace
}  // namespace platform
