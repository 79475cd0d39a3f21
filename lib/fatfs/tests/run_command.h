// Shared by the host file system tests: a shell command and its output.
#pragma once

#include <stdio.h>
#include <sys/wait.h>

#include <string>

// Runs a shell command; returns its exit status and puts its output (with
// its error output) in out.
inline int run(const std::string& cmd, std::string* out = nullptr) {
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  std::string s;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) s.append(buf, n);
  int st = pclose(p);
  if (out) *out = s;
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}
