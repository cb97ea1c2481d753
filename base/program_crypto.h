// OpenSSL's start for the setup program, called first thing in main().
// The command runner calls nothing here: it uses OpenSSL's low-level
// primitives only, which need no start, and links them from the archive.
//
//   int main() {
//     quillmere::start_program_crypto();
//     ...
#pragma once

namespace quillmere {

// Any primitive the program fetches is a fixed one of OpenSSL's built-in
// provider, fetched by its provider name. So the host's configuration file
// has nothing to choose for it, and the legacy name tables that a first
// fetch would otherwise fill (every cipher and digest name, copied into the
// provider name map) are never consulted: both are skipped.
void start_program_crypto();

}  // namespace quillmere
