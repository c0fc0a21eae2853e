/* MuPDF calls of the render engine; see mupdf_layer.h. */
#define _GNU_SOURCE
#include "internal/render/mupdf_layer.h"

#include <errno.h>
#include <mupdf/fitz.h>
#include <mupdf/pdf.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

struct tw_mu {
  fz_context *ctx;
  fz_document *docs[TW_MU_DOCS];
  int read_failed; /* set by the document's stream when a read fails */
  /* MuPDF's own anti-aliasing levels, for pages drawn smooth. */
  int text_aa;
  int graphics_aa;
  /* Pixels of the sheet being drawn: the most an image is scaled to before
   * it is drawn. */
  int64_t sheet_pixels;
  /* The page is drawn as a printer's driver draws it (see tw_mu_render). */
  int solid;
};

static void set_msg(char *msg, size_t len, const char *text) {
  if (!msg || len == 0) return;
  snprintf(msg, len, "%s", text ? text : "unknown error");
}

/* MuPDF's own warnings and error prints go nowhere: failures reach the
 * renderer as return codes. */
static void quiet(void *user, const char *message) {
  (void)user;
  (void)message;
}

/* Whether MuPDF scales an image to its size on the sheet before drawing it
 * (a separable filter, a few operations a pixel) rather than interpolating
 * every pixel of the sheet as it draws (bilinear, several times the work:
 * two thirds of a photo page's time). MuPDF does so by itself when an image
 * shrinks. Below print resolution a picture enlarged a little is smoothed
 * either way, so it is scaled first too, as long as the scaled copy is no
 * larger than the sheet; at print resolution it is drawn as its pixels
 * (see tw_mu_render). Beyond twice its size an image is left to MuPDF,
 * which then draws its pixels as blocks (a QR code stays sharp) unless the
 * document asks for smoothing. */
static int scale_first(void *arg, int dst_w, int dst_h, int src_w, int src_h) {
  const tw_mu *m = arg;
  if (dst_w < src_w && dst_h < src_h) return 1;
  /* At print resolution an enlarged picture is drawn as its pixels. */
  if (m->solid) return 0;
  /* At its own size an image is copied as it is. */
  if (dst_w <= src_w && dst_h <= src_h) return 0;
  return dst_w <= 2 * src_w && dst_h <= 2 * src_h &&
         (int64_t)dst_w * (int64_t)dst_h <= m->sheet_pixels;
}

tw_mu *tw_mu_new(size_t store_limit, char *msg, size_t msg_len) {
  fz_context *ctx = fz_new_context(NULL, NULL, store_limit);
  if (!ctx) {
    set_msg(msg, msg_len, "cannot create MuPDF context");
    return NULL;
  }
  fz_set_warning_callback(ctx, quiet, NULL);
  fz_set_error_callback(ctx, quiet, NULL);
  int failed = 0;
  fz_try(ctx) { fz_register_document_handlers(ctx); }
  fz_catch(ctx) {
    set_msg(msg, msg_len, fz_caught_message(ctx));
    failed = 1;
  }
  if (failed) {
    fz_drop_context(ctx);
    return NULL;
  }
  tw_mu *m = calloc(1, sizeof *m);
  if (!m) {
    fz_drop_context(ctx);
    set_msg(msg, msg_len, "out of memory");
    return NULL;
  }
  m->ctx = ctx;
  fz_tune_image_scale(ctx, scale_first, m);
  m->text_aa = fz_text_aa_level(ctx);
  m->graphics_aa = fz_graphics_aa_level(ctx);
  return m;
}

void tw_mu_free(tw_mu *m) {
  if (!m) return;
  for (int i = 0; i < TW_MU_DOCS; i++) tw_mu_close(m, i);
  fz_drop_context(m->ctx);
  free(m);
}

/* A stream over a descriptor read with pread, so that the file's own offset
 * does not matter and the size is the one the caller learnt. */
typedef struct {
  int fd;
  int64_t size;
  int64_t offset; /* of the next read */
  int *read_failed;
  unsigned char buf[16384];
} fd_stream;

static int fd_next(fz_context *ctx, fz_stream *stm, size_t max) {
  (void)max;
  fd_stream *s = stm->state;
  if (s->offset >= s->size) return EOF;
  size_t want = sizeof s->buf;
  if ((int64_t)want > s->size - s->offset) want = (size_t)(s->size - s->offset);
  ssize_t n;
  do {
    n = pread(s->fd, s->buf, want, s->offset);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    *s->read_failed = 1;
    fz_throw(ctx, FZ_ERROR_GENERIC, "read error: %s", strerror(errno));
  }
  if (n == 0) return EOF;
  stm->rp = s->buf;
  stm->wp = s->buf + n;
  s->offset += n;
  stm->pos = s->offset;
  return *stm->rp++;
}

static void fd_seek(fz_context *ctx, fz_stream *stm, int64_t offset, int whence) {
  fd_stream *s = stm->state;
  int64_t target = offset;
  if (whence == SEEK_CUR) target = stm->pos - (stm->wp - stm->rp) + offset;
  if (whence == SEEK_END) target = s->size + offset;
  if (target < 0) fz_throw(ctx, FZ_ERROR_GENERIC, "cannot seek to a negative offset");
  if (target > s->size) target = s->size;
  s->offset = target;
  stm->pos = target;
  stm->rp = s->buf;
  stm->wp = s->buf;
}

static void fd_drop(fz_context *ctx, void *state) {
  (void)ctx;
  free(state);
}

/* Whether a page tree node is an inner node, judged as MuPDF's page lookup
 * judges it. */
static int is_inner_node(fz_context *ctx, pdf_obj *node) {
  pdf_obj *type = pdf_dict_get(ctx, node, PDF_NAME(Type));
  if (type) return pdf_name_eq(ctx, type, PDF_NAME(Pages));
  return pdf_dict_get(ctx, node, PDF_NAME(Kids)) && !pdf_dict_get(ctx, node, PDF_NAME(MediaBox));
}

/* Nodes marked during a walk, unmarked at its end. */
typedef struct {
  pdf_obj **objs;
  int len;
  int cap;
} mark_list;

#define TW_MAX_TREE_DEPTH 64

/* Counts the leaves under node, visiting every object once (a node reached
 * a second time, by a cycle or a shared kid, counts nothing), and stops at
 * limit. The count is therefore bounded by the objects the file holds. */
static void count_leaves(fz_context *ctx, pdf_obj *node, int depth, int limit, int *n,
                         mark_list *marks) {
  if (*n >= limit || depth > TW_MAX_TREE_DEPTH) return;
  if (pdf_mark_obj(ctx, node)) return;
  if (marks->len == marks->cap) {
    int cap = marks->cap ? marks->cap * 2 : 64;
    marks->objs = fz_realloc(ctx, marks->objs, (size_t)cap * sizeof *marks->objs);
    marks->cap = cap;
  }
  marks->objs[marks->len++] = node;
  pdf_obj *kids = pdf_dict_get(ctx, node, PDF_NAME(Kids));
  int len = pdf_array_len(ctx, kids);
  for (int i = 0; i < len && *n < limit; ++i) {
    pdf_obj *kid = pdf_array_get(ctx, kids, i);
    if (is_inner_node(ctx, kid))
      count_leaves(ctx, kid, depth + 1, limit, n, marks);
    else if (!pdf_mark_obj(ctx, kid)) {
      if (marks->len == marks->cap) {
        int cap = marks->cap * 2;
        marks->objs = fz_realloc(ctx, marks->objs, (size_t)cap * sizeof *marks->objs);
        marks->cap = cap;
      }
      marks->objs[marks->len++] = kid;
      ++*n;
    }
  }
}

/* The number of pages the page tree of pdf holds, at most claimed. A tree's
 * /Count is only a claim: a file can say two billion pages and hold one. */
static int tree_pages(fz_context *ctx, pdf_document *pdf, int claimed) {
  mark_list marks = {NULL, 0, 0};
  int n = 0;
  fz_var(marks);
  fz_var(n);
  fz_try(ctx) {
    pdf_obj *root = pdf_dict_getp(ctx, pdf_trailer(ctx, pdf), "Root/Pages");
    if (root) count_leaves(ctx, root, 0, claimed, &n, &marks);
  }
  fz_always(ctx) {
    for (int i = 0; i < marks.len; ++i) pdf_unmark_obj(ctx, marks.objs[i]);
    fz_free(ctx, marks.objs);
  }
  fz_catch(ctx) { fz_rethrow(ctx); }
  return n;
}

int tw_mu_open(tw_mu *m, int slot, int fd, int64_t size, int *pages, int *reason, char *msg,
               size_t msg_len) {
  fz_context *ctx = m->ctx;
  *pages = 0;
  *reason = 0;
  if (slot < 0 || slot >= TW_MU_DOCS) {
    set_msg(msg, msg_len, "no such document slot");
    *reason = TW_MU_REASON_UNKNOWN;
    return TW_MU_OPEN;
  }
  tw_mu_close(m, slot);
  m->read_failed = 0;
  fd_stream *state = calloc(1, sizeof *state);
  if (!state) {
    set_msg(msg, msg_len, "out of memory");
    *reason = TW_MU_REASON_UNKNOWN;
    return TW_MU_OPEN;
  }
  state->fd = fd;
  state->size = size;
  state->read_failed = &m->read_failed;
  fz_stream *stm = NULL;
  fz_document *doc = NULL;
  int count = 0;
  int why = 0;
  fz_var(stm);
  fz_var(doc);
  fz_var(why);
  fz_var(count);
  fz_try(ctx) {
    /* From this call on the state belongs to the stream (MuPDF drops it
     * also when the call fails). */
    stm = fz_new_stream(ctx, state, fd_next, fd_drop);
    stm->seek = fd_seek;
    doc = fz_open_document_with_stream(ctx, "application/pdf", stm);
    /* MuPDF tries the empty user password by itself; a document that still
     * needs one would only render blank pages. */
    if (fz_needs_password(ctx, doc)) {
      why = TW_MU_REASON_PASSWORD;
    } else {
      count = fz_count_pages(ctx, doc);
      pdf_document *pdf = pdf_document_from_fz_document(ctx, doc);
      if (pdf && count > 0) count = tree_pages(ctx, pdf, count);
      /* A damaged file is repaired silently; one that comes out of repair
       * without a single page is not a document. */
      if (count < 0 || (count == 0 && pdf && pdf_was_repaired(ctx, pdf))) why = TW_MU_REASON_FORMAT;
    }
  }
  fz_always(ctx) { fz_drop_stream(ctx, stm); /* the document keeps its own reference */ }
  fz_catch(ctx) {
    set_msg(msg, msg_len, fz_caught_message(ctx));
    if (fz_caught(ctx) == FZ_ERROR_MEMORY)
      why = TW_MU_REASON_UNKNOWN;
    else if (m->read_failed)
      why = TW_MU_REASON_FILE;
    else
      why = TW_MU_REASON_FORMAT;
  }
  if (why) {
    fz_drop_document(ctx, doc);
    if (!tw_mu_any_open(m)) fz_empty_store(ctx);
    *reason = why;
    return TW_MU_OPEN;
  }
  m->docs[slot] = doc;
  *pages = count;
  return TW_MU_OK;
}

int tw_mu_any_open(const tw_mu *m) {
  for (int i = 0; i < TW_MU_DOCS; i++)
    if (m->docs[i]) return 1;
  return 0;
}

void tw_mu_close(tw_mu *m, int slot) {
  if (slot < 0 || slot >= TW_MU_DOCS || !m->docs[slot]) return;
  fz_drop_document(m->ctx, m->docs[slot]);
  m->docs[slot] = NULL;
  /* What the other open documents cached stays theirs. */
  if (!tw_mu_any_open(m)) fz_empty_store(m->ctx);
}

void tw_mu_empty_caches(tw_mu *m) {
  fz_empty_store(m->ctx);
  fz_purge_glyph_cache(m->ctx);
}

static fz_document *doc_in(tw_mu *m, int slot, char *msg, size_t msg_len) {
  if (slot >= 0 && slot < TW_MU_DOCS && m->docs[slot]) return m->docs[slot];
  set_msg(msg, msg_len, "no document is open");
  return NULL;
}

int tw_mu_page_size(tw_mu *m, int slot, int index, double *width, double *height, char *msg,
                    size_t msg_len) {
  fz_document *doc = doc_in(m, slot, msg, msg_len);
  if (!doc) return TW_MU_FAILED;
  fz_context *ctx = m->ctx;
  fz_page *page = NULL;
  fz_rect r = fz_empty_rect;
  int failed = 0;
  fz_var(page);
  m->read_failed = 0;
  fz_try(ctx) {
    page = fz_load_page(ctx, doc, index);
    r = fz_bound_page(ctx, page);
  }
  fz_always(ctx) { fz_drop_page(ctx, page); }
  fz_catch(ctx) {
    set_msg(msg, msg_len, fz_caught_message(ctx));
    /* Out of memory or a failed read may pass; a page the file does not
     * hold is the document's fault. */
    failed = fz_caught(ctx) == FZ_ERROR_MEMORY || m->read_failed ? TW_MU_FAILED : TW_MU_PAGE;
  }
  if (failed) return failed;
  *width = (double)r.x1 - (double)r.x0;
  *height = (double)r.y1 - (double)r.y0;
  return TW_MU_OK;
}

int tw_mu_render(tw_mu *m, int slot, int index, unsigned char *samples, int width, int height,
                 int stride, int gray, int bx, int by, int bw, int bh, int rotate, int solid,
                 int auto_gray, int *drew_gray, char *msg, size_t msg_len) {
  *drew_gray = gray;
  fz_document *doc = doc_in(m, slot, msg, msg_len);
  if (!doc) return TW_MU_FAILED;
  fz_context *ctx = m->ctx;
  /* A printer prints every pixel solid or halftones it: the grey edge
   * pixels of anti-aliased text come out as a fringe of dots, and they
   * break the runs of the raster line coding into literal pixels (about
   * twice the bytes a text page). Shapes are therefore drawn solid at print
   * resolutions, as print drivers draw them; MuPDF's solid scan conversion
   * keeps hairlines whole. Glyphs are cached per anti-aliasing level, so
   * the setting may change from page to page. */
  fz_set_text_aa_level(ctx, solid ? 0 : m->text_aa);
  fz_set_graphics_aa_level(ctx, solid ? 0 : m->graphics_aa);
  m->sheet_pixels = (int64_t)width * (int64_t)height;
  m->solid = solid;
  fz_page *page = NULL;
  fz_pixmap *pix = NULL;
  fz_device *dev = NULL;
  fz_device *test = NULL;
  fz_display_list *list = NULL;
  int failed = 0;
  int draw_gray = gray;
  int draw_stride = stride;
  fz_var(page);
  fz_var(pix);
  fz_var(dev);
  fz_var(test);
  fz_var(list);
  fz_var(draw_gray);
  fz_var(draw_stride);
  fz_try(ctx) {
    page = fz_load_page(ctx, doc, index);
    fz_rect b = fz_bound_page(ctx, page);
    float u = b.x1 - b.x0;
    float v = b.y1 - b.y0;
    if (!(u > 0) || !(v > 0)) fz_throw(ctx, FZ_ERROR_GENERIC, "page has no size");

    /* Page space (y down from the crop box's top left) onto the box. */
    fz_matrix ctm;
    if (rotate) {
      /* A quarter turn clockwise: the page's left edge becomes the top. */
      float kx = (float)bw / v;
      float ky = (float)bh / u;
      ctm.a = 0;
      ctm.b = ky;
      ctm.c = -kx;
      ctm.d = 0;
      ctm.e = (v + b.y0) * kx + (float)bx;
      ctm.f = -b.x0 * ky + (float)by;
    } else {
      float kx = (float)bw / u;
      float ky = (float)bh / v;
      ctm.a = kx;
      ctm.b = 0;
      ctm.c = 0;
      ctm.d = ky;
      ctm.e = -b.x0 * kx + (float)bx;
      ctm.f = -b.y0 * ky + (float)by;
    }
    /* A page without colour is drawn as gray when asked: its pixels are the
     * same, in a third of the memory. Pictures count by their colour space,
     * which is cheap to tell (no picture is decoded for it); a colour one
     * whose pixels are gray is told apart later, from the drawn page. */
    if (!draw_gray && auto_gray) {
      /* The page is read once, into a list that both the test and the
       * drawing run. */
      list = fz_new_display_list_from_page(ctx, page);
      int is_color = 0;
      test = fz_new_test_device(ctx, &is_color, 0.0f, 0, NULL);
      fz_run_display_list(ctx, list, test, ctm, fz_infinite_rect, NULL);
      fz_close_device(ctx, test);
      if (!is_color) {
        draw_gray = 1;
        draw_stride = width;
      }
    }
    fz_colorspace *cs = draw_gray ? fz_device_gray(ctx) : fz_device_rgb(ctx);
    pix = fz_new_pixmap_with_data(ctx, cs, width, height, NULL, 0, draw_stride, samples);
    fz_clear_pixmap_with_value(ctx, pix, 255);

    fz_irect clip = {bx, by, bx + bw, by + bh};
    dev = fz_new_draw_device_with_bbox(ctx, fz_identity, pix, &clip);
    /* A picture enlarged onto the sheet at print resolution is drawn as
     * its own pixels, each a block of the sheet's, as print drivers draw
     * it: a picture's pixel is a dot or two of the printer's either way,
     * smoothing it costs most of a photo page's time, and the repeated
     * rows and dots of the blocks take half the raster bytes. */
    if (solid) fz_enable_device_hints(ctx, dev, FZ_DONT_INTERPOLATE_IMAGES);
    if (list)
      fz_run_display_list(ctx, list, dev, ctm, fz_infinite_rect, NULL);
    else
      fz_run_page(ctx, page, dev, ctm, NULL);
    fz_close_device(ctx, dev);
  }
  fz_always(ctx) {
    fz_drop_device(ctx, test);
    fz_drop_display_list(ctx, list);
    fz_drop_device(ctx, dev);
    fz_drop_pixmap(ctx, pix); /* the samples stay the caller's */
    fz_drop_page(ctx, page);
  }
  fz_catch(ctx) {
    set_msg(msg, msg_len, fz_caught_message(ctx));
    failed = 1;
  }
  if (!failed) *drew_gray = draw_gray;
  return failed ? TW_MU_FAILED : TW_MU_OK;
}
