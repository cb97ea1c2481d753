// OpenSSL's start for the native programs, called first thing in main().
//
//   int main() {
//     quillmere::start_program_crypto();
//     ...
#pragma once

namespace quillmere {

// The programs use only fixed primitives of OpenSSL's built-in provider
// (SHA-256, AES-256-GCM, PBKDF2, the random generator), fetched by their
// provider names. So the host's configuration file has nothing to choose
// for them, and the legacy name tables that a first fetch would otherwise
// fill (every cipher and digest name, copied into the provider name map)
// are never consulted: both are skipped. Together they were a quarter of
// the command runner's start.
void start_program_crypto();

}  // namespace quillmere
