// SPDX-License-Identifier: MIT
// Tests of the update in a folder that other machines may share: it reads the file that the
// server holds, whatever the client keeps of it, takes a name missing for a moment for no
// missing file, and removes its turn whole.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testkit.h"
#include "update_kit.h"

namespace {

using testkit::same_bytes;
using testkit::TempDir;
using testkit::write_file;
using update_kit::expand;
using update_kit::kCreating;
using update_kit::set_in_child;

const char kOld[] = "[A]\na 1\n\n[S]\nk 1\n\n[B]\nb 3\n";
const char kNew[] = "[A]\na 1\n\n[S]\nk  2\n\n[B]\nb 3\n";
const char kStale[] = "WPPS: ERROR: cannot read file = <file>: Stale file handle\r\n";

// One update of a file that holds kOld, in a shared folder, with the fault shim's settings env:
// its status, what it prints and what the file holds afterwards. Every case leaves nothing
// beside the file.
struct Case {
  const char* name;
  std::vector<std::string> env;
  int status;
  const char* printed;
  const char* after;
};

void check_cases(const std::vector<Case>& cases) {
  // The new bytes go through a file without a name, or through the temporary name, which a
  // second reading writes again from its start.
  for (const char* way : {"", "SHIM_NO_TMPFILE=1"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (*way != '\0' ? ", through the temporary name" : ""));
      TempDir dir;
      const std::string file = dir.file("p.ini");
      write_file(file, kOld);
      testkit::RunOptions opts;
      opts.env = {"SHIM_SHARED=1", "SHIM_NO_SLEEP=1"};
      if (*way != '\0') opts.env.emplace_back(way);
      opts.env.insert(opts.env.end(), c.env.begin(), c.env.end());
      testkit::RunResult r = set_in_child(file, opts);
      EXPECT_EQ(c.status, r.status) << r.err;
      EXPECT_TRUE(same_bytes(expand(c.printed, file), r.out));
      EXPECT_EQ((testkit::Files{{"p.ini", c.after}}), testkit::files_in(dir.path()));
    }
  }
}

// A client that keeps a file's old size (FUSE by default) reads no further until the update
// asks the server; where the reading still stops short of the size that the server gives, the
// update cannot know the whole file and leaves it as it was.
TEST(UpdateSharedRead, WhatTheServerHoldsIsReadWhole) {
  check_cases({
      {"a client that keeps the old size", {"SHIM_STALE_SIZE=8"}, 1, "", kNew},
      {"a client that reads the old length whatever the server says",
       {"SHIM_STALE_SIZE=8", "SHIM_STALE_SIZE_STAYS=1"},
       0,
       "WPPS: ERROR: cannot read file = <file>: read 8 bytes of a file that the server says "
       "holds 26\r\n",
       kOld},
      {"a kernel without statx", {"SHIM_NO_STATX=1"}, 1, "", kNew},
      {"a kernel that cannot force a statx to sync", {"SHIM_NO_STATX=sync"}, 1, "", kNew},
  });
}

// A file that the server calls stale, as a client may while it still holds the file that another
// client's rename replaced, is opened by its name again and read anew, a few times at most.
TEST(UpdateSharedRead, AStaleFileIsOpenedAgain) {
  check_cases({
      {"at the first open", {"SHIM_ESTALE=open"}, 1, "", kNew},
      {"at the open in the turn", {"SHIM_ESTALE=open", "SHIM_ESTALE_AT=2"}, 1, "", kNew},
      {"at three opens in a row", {"SHIM_ESTALE=open", "SHIM_ESTALE_TIMES=3"}, 1, "", kNew},
      {"at the status asked of the server", {"SHIM_ESTALE=statx"}, 1, "", kNew},
      {"at its reading", {"SHIM_ESTALE=read"}, 1, "", kNew},
      {"at the read that finds the end", {"SHIM_ESTALE=read", "SHIM_ESTALE_AT=2"}, 1, "", kNew},
      {"at every open", {"SHIM_ESTALE=open", "SHIM_ESTALE_TIMES=1000"}, 0, kStale, kOld},
      {"at every status", {"SHIM_ESTALE=statx", "SHIM_ESTALE_TIMES=1000"}, 0, kStale, kOld},
      {"at every reading", {"SHIM_ESTALE=read", "SHIM_ESTALE_TIMES=1000"}, 0, kStale, kOld},
  });
}

// While another client's rename replaces the file, its name may be missing for a moment, or a
// FUSE client may fail the open of the file that it still shows under the name: the update
// looks again once the turn is its own, and updates the file without a word of creating it.
TEST(UpdateSharedRead, ANameMissingForAMomentIsNoMissingFile) {
  check_cases({
      {"at the first open", {"SHIM_NAME_GONE=1"}, 1, "", kNew},
      {"at the open and the look that follows", {"SHIM_NAME_GONE=2"}, 1, "", kNew},
      {"at every look before the turn", {"SHIM_NAME_GONE=5"}, 1, "", kNew},
      {"at the first open, the name showing the file", {"SHIM_OPEN_GONE=1"}, 1, "", kNew},
      {"at every open before the turn, the name showing the file",
       {"SHIM_OPEN_GONE=1000"},
       1,
       "",
       kNew},
  });
}

// A FUSE file system (fusefat) can read back zeros through the descriptor that has just written
// bytes: where a file without a name cannot be linked, the next way writes the new bytes again
// rather than copy them from that file.
TEST(UpdateSharedWrite, BytesJustWrittenThroughTheMountAreWrittenAgainNotReadBack) {
  for (bool present : {true, false}) {
    SCOPED_TRACE(present ? "a rewrite" : "a creation");
    TempDir dir;
    const std::string file = dir.file("p.ini");
    if (present) write_file(file, kOld);
    testkit::RunOptions opts;
    opts.env = {"SHIM_SHARED=1", "SHIM_NO_LINK=1", "SHIM_READ_BACK_ZEROS=1"};
    testkit::RunResult r = set_in_child(file, opts);
    EXPECT_EQ(1, r.status) << r.err;
    EXPECT_TRUE(same_bytes(present ? "" : expand(kCreating, file), r.out));
    EXPECT_EQ((testkit::Files{{"p.ini", present ? kNew : "[S]\nk  2\n"}}),
              testkit::files_in(dir.path()));
  }
}

// Another update may hold the turn's record open, to read it, just as its holder removes the
// turn: a FUSE file system keeps the record in the folder, hidden, until that reader closes it,
// and the removal of the folder fails meanwhile; fusefat says EPERM, as it would for a folder
// that may not be removed. The turn goes whole all the same, whether the reader closes the record
// before the folder is looked into or only after another try, and also where the turn is removed
// where it stands, as on fusefat, which loses a folder's files as it renames the folder.
TEST(UpdateSharedTurn, ATurnWhoseRecordAReaderHoldsOpenGoesWhole) {
  const std::vector<std::vector<std::string>> servers = {
      {},
      {"SHIM_RMDIR_EPERM=1"},
      {"SHIM_RMDIR_EPERM=1", "SHIM_FOLDER_RENAME_LOSES=1", "SHIM_NO_RENAME_FLAGS=1"},
  };
  for (const std::vector<std::string>& server : servers) {
    for (const char* held : {"SHIM_HELD_ELSEWHERE=1", "SHIM_HELD_ELSEWHERE=2"}) {
      for (bool present : {true, false}) {
        std::string settings;
        for (const std::string& e : server) settings += e + " ";
        SCOPED_TRACE(settings + held + (present ? ", a rewrite" : ", a creation"));
        TempDir dir;
        const std::string file = dir.file("p.ini");
        if (present) write_file(file, kOld);
        testkit::RunOptions opts;
        opts.env = {"SHIM_SHARED=1", "SHIM_NO_SLEEP=1", held};
        opts.env.insert(opts.env.end(), server.begin(), server.end());
        testkit::RunResult r = set_in_child(file, opts);
        EXPECT_EQ(1, r.status) << r.err;
        EXPECT_TRUE(same_bytes(present ? "" : expand(kCreating, file), r.out));
        EXPECT_EQ((testkit::Files{{"p.ini", present ? kNew : "[S]\nk  2\n"}}),
                  testkit::files_in(dir.path()));
      }
    }
  }
}

}  // namespace
