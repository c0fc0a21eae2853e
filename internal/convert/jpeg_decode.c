/* libjpeg calls of the JPEG decoder; see jpeg_decode.h. */
#include "internal/convert/jpeg_decode.h"

#include <setjmp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* After stdio.h: it uses FILE. */
#include <jpeglib.h>

typedef struct {
  struct jpeg_error_mgr pub; /* first: libjpeg casts */
  jmp_buf jump;
  char *msg;
  size_t msg_len;
} error_mgr;

typedef struct {
  struct jpeg_progress_mgr pub; /* first: libjpeg casts */
  const tw_jpeg_params *p;
  error_mgr *err;
  int code; /* why the decode jumped out, other than an error */
} progress_mgr;

static void on_error(j_common_ptr cinfo) {
  error_mgr *e = (error_mgr *)cinfo->err;
  char text[JMSG_LENGTH_MAX];
  (*cinfo->err->format_message)(cinfo, text);
  if (e->msg && e->msg_len) snprintf(e->msg, e->msg_len, "%s", text);
  longjmp(e->jump, 1);
}

/* Warnings are not errors: a slightly damaged file still decodes. */
static void on_message(j_common_ptr cinfo, int level) {
  (void)cinfo;
  (void)level;
}

static void stop_with(progress_mgr *pm, int code) {
  pm->code = code;
  longjmp(pm->err->jump, 1);
}

/* Called once per row of blocks of every scan while the input is read, so a
 * file of many scans (each costing a pass over the whole image) is stopped
 * at its scan limit or when the caller says stop. */
static void on_progress(j_common_ptr cinfo) {
  progress_mgr *pm = (progress_mgr *)cinfo->progress;
  j_decompress_ptr d = (j_decompress_ptr)cinfo;
  if (d->input_scan_number > pm->p->max_scans) stop_with(pm, TW_JPEG_SCANS);
  if (pm->p->stop && pm->p->stop(pm->p->user)) stop_with(pm, TW_JPEG_STOPPED);
}

static unsigned char clamp255(int v) { return (unsigned char)(v < 0 ? 0 : v > 255 ? 255 : v); }

/* One row of CMYK pixels into RGB or gray. Adobe's files store the inks
 * inverted (255 is no ink); others store the ink itself. */
static void cmyk_row(const unsigned char *in, unsigned char *out, int width, int inverted,
                     int gray) {
  for (int x = 0; x < width; ++x, in += 4) {
    int c = in[0], m = in[1], y = in[2], k = in[3];
    if (!inverted) {
      c = 255 - c;
      m = 255 - m;
      y = 255 - y;
      k = 255 - k;
    }
    /* Now 255 means no ink: the light left is the product of both. */
    int r = (c * k + 127) / 255, g = (m * k + 127) / 255, b = (y * k + 127) / 255;
    if (gray) {
      *out++ = clamp255((19595 * r + 38470 * g + 7471 * b + 32768) >> 16);
    } else {
      *out++ = (unsigned char)r;
      *out++ = (unsigned char)g;
      *out++ = (unsigned char)b;
    }
  }
}

int tw_jpeg_decode(const unsigned char *data, size_t size, const tw_jpeg_params *p, char *msg,
                   size_t msg_len) {
  struct jpeg_decompress_struct cinfo;
  error_mgr err;
  progress_mgr progress;
  /* Volatile: read after a longjmp. */
  unsigned char *volatile cmyk = NULL;
  memset(&cinfo, 0, sizeof cinfo);
  memset(&progress, 0, sizeof progress);
  cinfo.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = on_error;
  err.pub.emit_message = on_message;
  err.msg = msg;
  err.msg_len = msg_len;
  progress.pub.progress_monitor = on_progress;
  progress.p = p;
  progress.err = &err;
  if (msg && msg_len) msg[0] = '\0';

  if (setjmp(err.jump)) {
    int code = progress.code ? progress.code : TW_JPEG_ERROR;
    jpeg_destroy_decompress(&cinfo);
    free(cmyk);
    return code;
  }
  jpeg_create_decompress(&cinfo);
  cinfo.progress = &progress.pub;
  jpeg_mem_src(&cinfo, data, (unsigned long)size);
  jpeg_read_header(&cinfo, TRUE);

  const int four = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
  if (four)
    cinfo.out_color_space = JCS_CMYK;
  else
    cinfo.out_color_space = p->gray ? JCS_GRAYSCALE : JCS_RGB;
  const int channels = p->gray ? 1 : 3;
  size_t stride = 0;
  unsigned char *out =
      p->dest(p->user, (int)cinfo.image_width, (int)cinfo.image_height, channels, &stride);
  if (!out) {
    jpeg_destroy_decompress(&cinfo);
    return TW_JPEG_REFUSED;
  }
  jpeg_start_decompress(&cinfo);
  if (four && cinfo.output_components == 4) {
    cmyk = malloc((size_t)cinfo.output_width * 4);
    if (!cmyk) {
      if (msg && msg_len) snprintf(msg, msg_len, "out of memory");
      jpeg_destroy_decompress(&cinfo);
      return TW_JPEG_ERROR;
    }
  } else if (cinfo.output_components != channels) {
    if (msg && msg_len) snprintf(msg, msg_len, "unexpected %d components", cinfo.output_components);
    jpeg_destroy_decompress(&cinfo);
    return TW_JPEG_ERROR;
  }
  while (cinfo.output_scanline < cinfo.output_height) {
    if ((cinfo.output_scanline & 15) == 0 && p->stop && p->stop(p->user))
      stop_with(&progress, TW_JPEG_STOPPED);
    unsigned char *row = out + (size_t)cinfo.output_scanline * stride;
    JSAMPROW rows[1] = {cmyk ? cmyk : row};
    if (jpeg_read_scanlines(&cinfo, rows, 1) != 1) break;
    if (cmyk) cmyk_row(cmyk, row, (int)cinfo.output_width, cinfo.saw_Adobe_marker, p->gray);
  }
  /* What follows the last row (up to the end marker) is not read: it changes
   * nothing that was decoded. */
  jpeg_destroy_decompress(&cinfo);
  free(cmyk);
  return TW_JPEG_OK;
}
