// The enrollment link as a QR code in a PNG image.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace tarnwick::web::admin {

// text as a QR code (error correction level M, byte mode) drawn black on
// white with a quiet zone of four modules, as a size x size 8-bit grey PNG.
// Each module is a whole number of pixels, so the code scans at any scale;
// the rest of the square is white margin. Fails when the text does not fit
// a QR code or a module would be smaller than one pixel. Any thread.
[[nodiscard]] base::Result<std::string> QRPNG(std::string_view text, int size);

}  // namespace tarnwick::web::admin
