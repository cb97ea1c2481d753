// The command runner. The module starts it for every launch, first in
// bootstrap mode and then as the sandbox account; until launching exists it
// only says how it is meant to be run.
#include <cstdio>

#include "win32/process.h"

int main() {
  std::fputs(
      "usage: quillmere-windows-command-runner is started by the quillmere module for a launch\n",
      stderr);
  quillmere::win32::ExitProcess(2);
}
