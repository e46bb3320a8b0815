/* SPDX-License-Identifier: MIT */
/* A program of someone else's that keeps its settings in a profile file through the installed
 * library: a creation, a set, a lookup, the removal of an entry and of a section, and two
 * processes updating one file at once, losing nothing. Built as C99 and, by consumer.cpp, as
 * C++. Exits 0 when every step did what the library's manual says.
 *   consumer FOLDER      works on FOLDER/settings.ini, which must not exist yet */
#define _POSIX_C_SOURCE 200809L
#include <ini_subs2.h>
#include <stdio.h>
#include <string.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

/* The buffer holds buffer_len + 1 bytes: the length passed is one less than its size. Built
 * with PASS_WHOLE_SIZE, the program falls into the trap that the manual warns of, so that a
 * test sees AddressSanitizer find the byte written past the buffer. */
#ifdef PASS_WHOLE_SIZE
#define BUFFER_LEN(buf) ((int)sizeof(buf))
#else
#define BUFFER_LEN(buf) ((int)sizeof(buf) - 1)
#endif

/* Each of the two updaters sets this many entries of its own. */
#define UPDATES 40

static const char* file_name;
static int faults;

static void expect(const char* section, const char* entry, const char* want) {
  char buf[64];
  GetPrivateProfileString(section, entry, "(none)", buf, BUFFER_LEN(buf), file_name);
  if (strcmp(buf, want) != 0) {
    printf("consumer: [%s] %s is |%s|, expected |%s|\n", section, entry, buf, want);
    ++faults;
  }
}

static void update(const char* section, const char* entry, const char* value) {
  if (WritePrivateProfileString(section, entry, value, file_name) != 1) {
    printf("consumer: the update of [%s] %s failed\n", section, entry ? entry : "(section)");
    ++faults;
  }
}

/* One updater: sets NAME0 .. NAME<UPDATES-1> in section "both", each to its number. */
static int updater(const char* name) {
  char entry[16];
  char value[16];
  int i;
  for (i = 0; i < UPDATES; ++i) {
    snprintf(entry, sizeof entry, "%s%d", name, i);
    snprintf(value, sizeof value, "%d", i);
    if (WritePrivateProfileString("both", entry, value, file_name) != 1) return 1;
  }
  return 0;
}

int main(int argc, char** argv) {
  static char path[4096];
  const char* names[2] = {"a", "b"};
  pid_t children[2];
  int i;
  char entry[16];
  char value[16];
  if (argc != 2) return 2;
  snprintf(path, sizeof path, "%s/settings.ini", argv[1]);
  file_name = path;
  printf("consumer: ini_subs2 %s\n", INI_SUBS2_VERSION);

  update("window", "width", "640"); /* creates the file */
  update("window", "height", "480");
  update("colours", "text", "dark grey");
  update("window", "width", "800");
  expect("window", "width", "800");
  expect("window", "height", "480");
  expect("colours", "text", "dark grey");
  update("window", "height", NULL);
  expect("window", "height", "(none)");
  expect("window", "width", "800");
  update("colours", NULL, NULL);
  expect("colours", "text", "(none)");
  expect("window", "width", "800");

  for (i = 0; i < 2; ++i) {
    children[i] = fork();
    if (children[i] == 0) _exit(updater(names[i]));
    if (children[i] < 0) return 3;
  }
  for (i = 0; i < 2; ++i) {
    int status = 0;
    if (waitpid(children[i], &status, 0) != children[i] || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
      printf("consumer: updater %s failed\n", names[i]);
      ++faults;
    }
  }
  for (i = 0; i < 2 * UPDATES; ++i) {
    snprintf(entry, sizeof entry, "%s%d", names[i % 2], i / 2);
    snprintf(value, sizeof value, "%d", i / 2);
    expect("both", entry, value);
  }
  expect("window", "width", "800");
  printf("consumer: %d faults\n", faults);
  return faults == 0 ? 0 : 1;
}
