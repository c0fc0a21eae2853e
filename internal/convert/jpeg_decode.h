/* The whole-image JPEG decoder over libjpeg's own interface, which (unlike
 * the TurboJPEG one) lets a decode be stopped between scans and rows and
 * gives CMYK pixels with what is needed to read them.
 *
 * libjpeg reports errors by longjmp, which must never cross a C++ frame with
 * destructors, so every libjpeg call is made here, in C. The callbacks must
 * not throw.
 */
#ifndef TARNWICK_INTERNAL_CONVERT_JPEG_DECODE_H_
#define TARNWICK_INTERNAL_CONVERT_JPEG_DECODE_H_

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
  TW_JPEG_OK = 0,
  TW_JPEG_ERROR = 1,   /* not a JPEG we can read; msg says why */
  TW_JPEG_STOPPED = 2, /* the stop callback asked to stop */
  TW_JPEG_SCANS = 3,   /* more scans than max_scans */
  TW_JPEG_REFUSED = 4  /* the destination callback gave no buffer */
};

typedef struct {
  /* Nonzero stops the decode; asked before every scan and often within. */
  int (*stop)(void *user);
  /* The buffer for a width x height image of channels (1 gray, 3 RGB)
   * bytes a pixel and rows of stride bytes, or NULL to refuse the image. */
  unsigned char *(*dest)(void *user, int width, int height, int channels, size_t *stride);
  void *user;
  int max_scans; /* a progressive file with more scans is refused */
  int gray;      /* decode to 8-bit gray instead of RGB */
} tw_jpeg_params;

/* Decodes the JPEG in data (size bytes). Grey, YCbCr and RGB files are
 * converted by libjpeg; CMYK and YCCK files are decoded to CMYK and turned
 * into RGB here, read as inverted when the file carries Adobe's marker (as
 * Adobe's applications write them). Warnings (such as a file cut short)
 * still give the whole image. */
int tw_jpeg_decode(const unsigned char *data, size_t size, const tw_jpeg_params *p, char *msg,
                   size_t msg_len);

#ifdef __cplusplus
}
#endif

#endif /* TARNWICK_INTERNAL_CONVERT_JPEG_DECODE_H_ */
