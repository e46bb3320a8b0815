// SPDX-License-Identifier: MIT
// The table of the texts of an update's lines, and the routines that print its warnings as they
// happen and its one error line when it gives up.
#include "update_lines.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

static const char kUpdateTag[] = "WPPS";

// The first words of each error line, in the order of FailedTo.
static const char* const kFailedTo[] = {
    "cannot read file",         "cannot open file",   "cannot write file",
    "cannot replace file",      "cannot update file", "cannot find folder of file",
    "cannot take turn at file", "file name too long",
};
static_assert(sizeof kFailedTo / sizeof kFailedTo[0] == NAME_TOO_LONG + 1,
              "a text for each failure");

// The update's own reasons, in the order of Reason, from REASON_NOT_REGULAR on.
static const char* const kReasons[] = {
    "not a regular file",
    "interrupted by a signal",
    "the file system did not keep the rename of the new bytes",
    "the name is a link, and /proc/self/fd is not there to say where it leads",
};
static_assert(sizeof kReasons / sizeof kReasons[0] == REASON_TEXT - REASON_NOT_REGULAR,
              "a text for each reason");

// Prints the update's line "WPPS: <level>: <what> = <name><suffix>", with ": <reason>" behind
// it when reason is not null.
static void update_line(const char* level, const char* what, const char* name, const char* suffix,
                        const char* reason) {
  if (reason != nullptr) {
    std::printf("%s: %s: %s = %s%s: %s\r\n", kUpdateTag, level, what, name, suffix, reason);
  } else {
    std::printf("%s: %s: %s = %s%s\r\n", kUpdateTag, level, what, name, suffix);
  }
}

// Copies the terminated text from into to, of size bytes. Returns whether it fitted whole.
static bool copy_text(char* to, size_t size, const char* from) {
  const size_t len = std::strlen(from);
  if (len >= size) return false;
  std::memcpy(to, from, len + 1);
  return true;
}

void keep_failure(UpdateFailure* f, FailedTo what, const char* name, const char* suffix, int err) {
  f->what = what;
  f->long_name = copy_text(f->name, sizeof f->name, name) ? nullptr : name;
  if (f->long_name != nullptr) f->name[0] = '\0';
  // Every suffix is one of the update's own short ones.
  if (!copy_text(f->suffix, sizeof f->suffix, suffix)) f->suffix[0] = '\0';
  f->reason = REASON_ERRNO;
  f->err = err;
}

void because_turn_across_mounts(UpdateFailure* f, const char* name, const char* suffix,
                                const char* what) {
  f->reason = REASON_TEXT;
  // NOLINTNEXTLINE(cert-err33-c): a reason cut short still says what to do
  std::snprintf(f->text, sizeof f->text,
                "%s%s %s, and rclone keeps no turn across its mounts; update the file through "
                "one mount only",
                name, suffix, what);
}

void because_stranger_at_turn(UpdateFailure* f, const char* name, const char* suffix,
                              const char* what) {
  f->reason = REASON_TEXT;
  // NOLINTNEXTLINE(cert-err33-c): a reason cut short still says what to move away
  std::snprintf(f->text, sizeof f->text, "%s%s %s, which the update never removes; move it away",
                name, suffix, what);
}

void because_turn_kept(UpdateFailure* f, const char* name, const char* suffix, const char* what,
                       int seconds) {
  f->reason = REASON_TEXT;
  // NOLINTNEXTLINE(cert-err33-c): a reason cut short still says what to remove
  std::snprintf(f->text, sizeof f->text,
                "%s%s %s for %d s; remove it if no update of the file runs there", name, suffix,
                what, seconds);
}

void because_read_short(UpdateFailure* f, long long at, long long size) {
  f->reason = REASON_TEXT;
  // NOLINTNEXTLINE(cert-err33-c): two numbers, never cut
  std::snprintf(f->text, sizeof f->text,
                "read %lld bytes of a file that the server says holds %lld", at, size);
}

void keep_reason(UpdateFailure* f, FailedTo what, const char* name, Reason reason) {
  keep_failure(f, what, name, "", 0);
  f->reason = reason;
}

void print_failure(const UpdateFailure& f) {
  const char* reason = nullptr;
  if (f.reason == REASON_ERRNO) {
    if (f.err != 0) reason = std::strerror(f.err);
  } else if (f.reason == REASON_TEXT) {
    reason = f.text;
  } else {
    reason = kReasons[f.reason - REASON_NOT_REGULAR];
  }
  update_line("ERROR", kFailedTo[f.what], f.long_name != nullptr ? f.long_name : f.name, f.suffix,
              reason);
}

void say_waiting_for_lock(const char* name, const char* suffix) {
  update_line("WARNING", "waiting for lock on file", name, suffix, nullptr);
}

void say_waiting_for_busy_file(const char* name) {
  update_line("WARNING", "waiting for file", name, "", std::strerror(EBUSY));
}

void say_creating(const char* name) { update_line("WARNING", "creating file", name, "", nullptr); }

void say_not_durable(const char* name, int err) {
  std::printf(
      "%s: WARNING: cannot sync directory of file = %s: %s; the file holds the new "
      "bytes, which may not be durable yet\r\n",
      kUpdateTag, name, std::strerror(err));
}

// The words for what stands at a shared turn's name, in the order of TurnSight: a format with
// one %s, and the kind of file that it names where it is no folder.
static const struct {
  const char* words;
  const char* kind;
} kTurnSights[] = {
    {"has been a name that cannot be looked at (%s)", nullptr},
    {"has been a folder that cannot be read (%s)", nullptr},
    {"is %s, not a turn of an update", "a regular file"},
    {"is %s, not a turn of an update", "a symbolic link"},
    {"is %s, not a turn of an update", "a FIFO"},
    {"is %s, not a turn of an update", "a socket"},
    {"is %s, not a turn of an update", "a device"},
    {"has been a folder without a record%s", ""},
    {"has been a folder whose record is no file%s", ""},
    {"has been a folder whose record is no update's, \"%s\",", nullptr},
    {"is held by %s through another mount", nullptr},
    {"has been held by %s", nullptr},
};
static_assert(sizeof kTurnSights / sizeof kTurnSights[0] == SEEN_HELD + 1, "words for each sight");

void say_turn_seen(TurnSight sight, const char* shown, char* out, size_t size) {
  const char* text = kTurnSights[sight].kind != nullptr ? kTurnSights[sight].kind : shown;
  // NOLINTNEXTLINE(cert-err33-c): words cut short still say what stands there
  std::snprintf(out, size, kTurnSights[sight].words, text);
}
