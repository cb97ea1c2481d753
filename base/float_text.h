// A double as messages show it ("invalid type: floating point `10.0`"): the
// shortest digits that read back to the same double, laid out in plain
// decimal notation (never an exponent), with ".0" where there is no point.
//
//   format_float(10);      // "10.0"
//   format_float(1e16);    // "10000000000000000.0"
//   format_float(1.5e-7);  // "0.00000015"
//   format_float(-0.0);    // "-0.0"; NaN and infinities: "NaN", "inf", "-inf"
#pragma once

#include <string>

namespace quillmere {

std::string format_float(double number);

// A finite double in scientific notation with the shortest digits that read
// back to it, the nearest such when several do ("1.5e-07", "1e+16",
// "-0e+00"): the text of std::to_chars in scientific format.
std::string shortest_scientific(double number);

}  // namespace quillmere
