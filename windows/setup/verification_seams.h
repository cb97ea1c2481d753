// Where the verification meets its tests' hook (verification.h, testing::),
// which runs in the test programs only: in the shipped ones the call does
// nothing (cmake/quillmere.cmake).
#pragma once

namespace quillmere::windows::seams {

// In a verification, after the descriptor checks and before the runner
// manifest.
void after_descriptor_checks();

}  // namespace quillmere::windows::seams
