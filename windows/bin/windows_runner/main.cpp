// The command runner. The module starts it for every launch, first in
// bootstrap mode and then as the sandbox account; until launching exists it
// only says how it is meant to be run.
#include <cstdio>

int main() {
  std::fputs(
      "usage: quillmere-windows-command-runner is started by the quillmere module for a launch\n",
      stderr);
  return 2;
}
