// SPDX-License-Identifier: MIT
// The checks, in a debug build, that each call of a name that an update owns and of a shared
// turn comes in a state that the object's diagram allows: a call out of its state is a fault of
// the update's own code, and aborts with the object, the call and the state. A build with NDEBUG
// has no such checks, and skips these tests.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "outcome.h"
#include "owned_names.h"
#include "profile_fd.h"
#include "shared_turn.h"
#include "testkit.h"

namespace {

using testkit::TempDir;
using testkit::write_file;

#ifdef NDEBUG
constexpr bool kStateChecks = false;
#else
constexpr bool kStateChecks = true;
#endif

// A folder with the files a and b, open.
struct Folder {
  TempDir dir;
  Fd fd;
  Folder() {
    write_file(dir.file("a"), "a");
    write_file(dir.file("b"), "b");
    fd.reset(open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
  // The file name, open for reading.
  Fd file(const char* name) const { return Fd(open(dir.file(name).c_str(), O_RDONLY | O_CLOEXEC)); }
};

// A name owned is taken again only once it is given up, and is held, moved or renamed only while
// it is owned. The message gives the call and the state: 0 owns none, 1 owns a name.
TEST(TurnStates, AnOwnedNameAbortsACallOutOfItsState) {
  if (!kStateChecks) GTEST_SKIP() << "a build with NDEBUG has no state checks";
  Folder f;
  Fd a = f.file("a");
  Fd b = f.file("b");
  const int dir = f.fd.get();
  EXPECT_DEATH(
      {
        OwnedName owned;
        owned.take(dir, "a", &a);
        owned.take(dir, "b", &b);
      },
      "^OwnedName\\.take: 1\n");
  EXPECT_DEATH(
      {
        OwnedName owned;
        owned.hold(&a);
      },
      "^OwnedName\\.hold: 0\n");
  EXPECT_DEATH(
      {
        OwnedName owned;
        owned.moved_to("b");
      },
      "^OwnedName\\.moved_to: 0\n");
  EXPECT_DEATH(
      {
        OwnedName owned;
        owned.take(dir, "a", &a);
        owned.give_up();
        owned.rename_to("c");
      },
      "^OwnedName\\.rename_to: 0\n");
  // What the diagram allows goes through: taken again once given up, removed while owning none.
  OwnedName owned;
  ASSERT_TRUE(owned.take(dir, "a", &a));
  owned.give_up();
  ASSERT_TRUE(owned.take(dir, "a", &a));
  EXPECT_EQ(OUT_DONE, owned.remove());
  EXPECT_EQ(OUT_DONE, owned.remove());
  EXPECT_FALSE(testkit::exists(f.dir.file("a")));
}

// A shared turn is taken once: a second take, of a turn held, aborts (2: published).
TEST(TurnStates, ASharedTurnHeldAbortsASecondTake) {
  if (!kStateChecks) GTEST_SKIP() << "a build with NDEBUG has no state checks";
  Folder f;
  const int dir = f.fd.get();
  auto unsaid = [](const void*) {};
  EXPECT_DEATH(
      {
        SharedTurn turn;
        if (turn.take(dir, "a.iniLOCK", nullptr, unsaid, nullptr) == OUT_DONE)
          turn.take(dir, "a.iniLOCK", nullptr, unsaid, nullptr);
      },
      "^SharedTurn\\.take: 2\n");
  // Taken once, the turn goes with the object, and leaves nothing; in a folder of its own, as
  // the child that aborted left its turn behind.
  Folder g;
  {
    SharedTurn turn;
    EXPECT_EQ(OUT_DONE, turn.take(g.fd.get(), "a.iniLOCK", nullptr, unsaid, nullptr));
  }
  EXPECT_EQ((testkit::Files{{"a", "a"}, {"b", "b"}}), testkit::files_in(g.dir.path()));
}

}  // namespace
