// The raster package: PWG raster and URF streams, read and written, and image
// PDF files written, all through PageHeader and the shared page image.
//
//   ReadPages / FirstHeader      reader.h   (faults: ErrNotRaster)
//   NewPWGWriter / NewURFWriter  pwg.h, urf.h
//   NewPDFWriter                 pdf_writer.h
//   PageWriter, PageCountSetter  page_writer.h
//   PageHeader, page limits      page_header.h
//   Image, ImageView             image.h
#pragma once

#include "internal/raster/image.h"
#include "internal/raster/page_header.h"
#include "internal/raster/page_writer.h"
#include "internal/raster/pdf_writer.h"
#include "internal/raster/pwg.h"
#include "internal/raster/reader.h"
#include "internal/raster/urf.h"
