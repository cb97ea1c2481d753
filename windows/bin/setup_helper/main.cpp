// The elevated setup program. The module starts it for the Windows setup
// operations; until those exist it only says how it is meant to be run.
#include <cstdio>

#include "win32/process.h"

int main() {
  std::fputs("usage: quillmere-windows-setup is started by the quillmere module's Windows setup\n",
             stderr);
  // Through the layer, so that a parent reads the full exit code.
  quillmere::win32::ExitProcess(2);
}
