// The package that talks to printers: the backend frame and factory, the IPP
// client and printer capabilities, the raw socket backend and slugs, and IPP
// over USB.
#pragma once

#include "internal/printers/backend.h"
#include "internal/printers/ipp.h"
#include "internal/printers/raw.h"
#include "internal/printers/usb_ipp.h"
