// Where the materialization meets its tests' hook (materialize.h,
// testing::), which runs in the test programs only: in the shipped ones the
// call does nothing (cmake/quillmere.cmake).
#pragma once

#include <string_view>

namespace quillmere::windows::filesystem::seams {

// Before each step of a creation, named ("create directory", "create
// marker", "write marker", "flush marker").
void before_materialization_step(std::string_view step);

}  // namespace quillmere::windows::filesystem::seams
