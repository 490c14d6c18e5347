// The readers of the address plan that the registry and its tests share.
#pragma once

#include <string_view>

namespace corvane::mesh {

// The slot an address carries: its third dotted piece (venues, quennet units) or the fourth,
// before any "/" (brimlet units); 0 when that piece is missing or not a decimal integer.
int extractThirdOctet(std::string_view address);
int extractFourthOctet(std::string_view address);

}  // namespace corvane::mesh
