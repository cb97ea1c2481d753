// Where the capability store meets its tests' hook (store.h, testing::),
// which runs in the test programs only: in the shipped ones the call does
// nothing (cmake/quillmere.cmake).
#pragma once

namespace quillmere::windows::capability::seams {

// In CapabilityState::persist, between the replace and the re-read.
void before_read_back();

}  // namespace quillmere::windows::capability::seams
