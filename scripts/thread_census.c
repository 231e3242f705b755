// Preloaded by scripts/thread-census into a test executable: writes a line to
// standard output for every thread the process starts and every program it
// runs, between GoogleTest's own lines (which it flushes), so each mark falls
// inside the test case that made it.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <pthread.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

// Only the test process marks: the programs it starts inherit the preload,
// and their own output must stay as it is.
static pid_t census_pid;

__attribute__((constructor)) static void census_start(void) {
  if (getenv("THREAD_CENSUS_PID") == NULL) {
    census_pid = getpid();
    setenv("THREAD_CENSUS_PID", "1", 1);
  }
}

static void census_mark(const char* what, const char* detail) {
  if (census_pid == 0 || getpid() != census_pid) return;
  char line[600];
  int n = snprintf(line, sizeof line, "\n@@thread-census %s %s\n", what, detail);
  if (n > (int)sizeof line) n = (int)sizeof line;
  if (n > 0 && write(STDOUT_FILENO, line, (size_t)n) < 0) abort();
}

#define CENSUS_NEXT(name)        \
  static __typeof__(name)* next; \
  if (next == NULL) next = (__typeof__(name)*)dlsym(RTLD_NEXT, #name)

int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                   void* arg) {
  CENSUS_NEXT(pthread_create);
  census_mark("thread", "");
  return next(thread, attr, start, arg);
}

int execve(const char* path, char* const argv[], char* const envp[]) {
  CENSUS_NEXT(execve);
  census_mark("program", path);
  return next(path, argv, envp);
}

int execvpe(const char* file, char* const argv[], char* const envp[]) {
  CENSUS_NEXT(execvpe);
  census_mark("program", file);
  return next(file, argv, envp);
}

int execv(const char* path, char* const argv[]) {
  CENSUS_NEXT(execv);
  census_mark("program", path);
  return next(path, argv);
}

int execvp(const char* file, char* const argv[]) {
  CENSUS_NEXT(execvp);
  census_mark("program", file);
  return next(file, argv);
}

int posix_spawn(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
                const posix_spawnattr_t* attr, char* const argv[], char* const envp[]) {
  CENSUS_NEXT(posix_spawn);
  census_mark("program", path);
  return next(pid, path, actions, attr, argv, envp);
}

int posix_spawnp(pid_t* pid, const char* file, const posix_spawn_file_actions_t* actions,
                 const posix_spawnattr_t* attr, char* const argv[], char* const envp[]) {
  CENSUS_NEXT(posix_spawnp);
  census_mark("program", file);
  return next(pid, file, actions, attr, argv, envp);
}
