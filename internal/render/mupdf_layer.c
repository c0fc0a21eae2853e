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

/* The page of a slot being drawn in bands: read once, into a list that
 * every band runs, with what its first band found. */
typedef struct {
  fz_display_list *list;
  int index, width, height, gray, bx, by, bw, bh, rotate, solid, auto_gray;
  fz_matrix ctm;
  int draw_gray;
  int whole_only; /* see tw_mu_render */
} band_page;

struct tw_mu {
  fz_context *ctx;
  fz_document *docs[TW_MU_DOCS];
  band_page pages[TW_MU_DOCS];
  /* The page each slot drew last, plus one (0: none yet). */
  int last_page[TW_MU_DOCS];
  /* A picture whose pixels take more than this many bytes is a page's own:
   * it goes from the store when the next page of its document starts. */
  size_t own_picture;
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

/* A picture is decoded whole, never only the part a band needs: MuPDF maps
 * a part with a matrix of its own, whose rounding moves the picture's
 * pixels by a hair, and a band would differ from the same rows drawn with
 * the whole page. Decoded once, it stays in the store for the page's other
 * bands. */
static void decode_whole(void *arg, int w, int h, int l2factor, fz_irect *subarea) {
  (void)arg;
  (void)l2factor;
  subarea->x0 = 0;
  subarea->y0 = 0;
  subarea->x1 = w;
  subarea->y1 = h;
}

tw_mu *tw_mu_new(size_t store_limit, size_t band_room, char *msg, size_t msg_len) {
  fz_context *ctx = fz_new_context(NULL, NULL, store_limit + band_room);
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
  m->own_picture = store_limit / 8;
  fz_tune_image_scale(ctx, scale_first, m);
  fz_tune_image_decode(ctx, decode_whole, NULL);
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

/* Marks obj for a walk, unmarked at its end: 1 when it was marked already. */
static int mark_once(fz_context *ctx, pdf_obj *obj, mark_list *marks) {
  if (marks->len == marks->cap) {
    int cap = marks->cap ? marks->cap * 2 : 64;
    marks->objs = fz_realloc(ctx, marks->objs, (size_t)cap * sizeof *marks->objs);
    marks->cap = cap;
  }
  if (pdf_mark_obj(ctx, obj)) return 1;
  marks->objs[marks->len++] = obj;
  return 0;
}

static void unmark_all(fz_context *ctx, mark_list *marks) {
  for (int i = 0; i < marks->len; ++i) pdf_unmark_obj(ctx, marks->objs[i]);
  fz_free(ctx, marks->objs);
  marks->objs = NULL;
  marks->len = marks->cap = 0;
}

/* Counts the leaves under node, visiting every object once (a node reached
 * a second time, by a cycle or a shared kid, counts nothing), and stops at
 * limit. The count is therefore bounded by the objects the file holds. */
static void count_leaves(fz_context *ctx, pdf_obj *node, int depth, int limit, int *n,
                         mark_list *marks) {
  if (*n >= limit || depth > TW_MAX_TREE_DEPTH) return;
  if (mark_once(ctx, node, marks)) return;
  pdf_obj *kids = pdf_dict_get(ctx, node, PDF_NAME(Kids));
  int len = pdf_array_len(ctx, kids);
  for (int i = 0; i < len && *n < limit; ++i) {
    pdf_obj *kid = pdf_array_get(ctx, kids, i);
    if (is_inner_node(ctx, kid))
      count_leaves(ctx, kid, depth + 1, limit, n, marks);
    else if (!mark_once(ctx, kid, marks))
      ++*n;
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
  fz_always(ctx) { unmark_all(ctx, &marks); }
  fz_catch(ctx) { fz_rethrow(ctx); }
  return n;
}

/* The most bytes the pixels of the image XObject x take decoded. */
static int64_t picture_bytes(fz_context *ctx, pdf_obj *x) {
  int64_t w = pdf_dict_get_int(ctx, x, PDF_NAME(Width));
  int64_t h = pdf_dict_get_int(ctx, x, PDF_NAME(Height));
  return w > 0 && h > 0 ? w * h * 4 : 0;
}

/* Takes the image XObject x out of the store, and with it its decoded
 * pixels, which the store keeps under the image for as long as anything
 * else holds it. The store lets the pixels go only when a reference to the
 * image is dropped as such (a removal does not), so one is taken and
 * dropped around the removal. */
static void forget_picture(fz_context *ctx, pdf_obj *x) {
  fz_image *image = pdf_find_item(ctx, fz_drop_image_imp, x);
  if (!image) return;
  pdf_remove_item(ctx, fz_drop_image_imp, x);
  fz_drop_image(ctx, image);
}

/* Takes the large pictures of the resources res out of the store, with
 * those of the forms, patterns and soft masks that res holds: decoded, such
 * a picture kept its pixels in the store for the bands of its page. A
 * picture that nothing else holds goes with its decoded pixels. */
static void forget_pictures(fz_context *ctx, pdf_obj *res, size_t large, int depth,
                            mark_list *marks) {
  if (!pdf_is_dict(ctx, res) || depth > TW_MAX_TREE_DEPTH || mark_once(ctx, res, marks)) return;
  pdf_obj *xobjs = pdf_dict_get(ctx, res, PDF_NAME(XObject));
  for (int i = 0, n = pdf_dict_len(ctx, xobjs); i < n; ++i) {
    pdf_obj *x = pdf_dict_get_val(ctx, xobjs, i);
    if (pdf_name_eq(ctx, pdf_dict_get(ctx, x, PDF_NAME(Subtype)), PDF_NAME(Image))) {
      if (picture_bytes(ctx, x) > (int64_t)large) forget_picture(ctx, x);
    } else {
      forget_pictures(ctx, pdf_dict_get(ctx, x, PDF_NAME(Resources)), large, depth + 1, marks);
    }
  }
  pdf_obj *patterns = pdf_dict_get(ctx, res, PDF_NAME(Pattern));
  for (int i = 0, n = pdf_dict_len(ctx, patterns); i < n; ++i)
    forget_pictures(ctx, pdf_dict_get(ctx, pdf_dict_get_val(ctx, patterns, i), PDF_NAME(Resources)),
                    large, depth + 1, marks);
  pdf_obj *states = pdf_dict_get(ctx, res, PDF_NAME(ExtGState));
  for (int i = 0, n = pdf_dict_len(ctx, states); i < n; ++i) {
    pdf_obj *mask = pdf_dict_get(ctx, pdf_dict_get_val(ctx, states, i), PDF_NAME(SMask));
    forget_pictures(ctx,
                    pdf_dict_get(ctx, pdf_dict_get(ctx, mask, PDF_NAME(G)), PDF_NAME(Resources)),
                    large, depth + 1, marks);
  }
}

/* Page index of the document in slot is drawn next. When another page of
 * it was drawn last, the large pictures of that one go from the store: the
 * pictures of a page of photos are its own, and kept they would fill the
 * store with pages gone by. Fonts, and the small pictures that pages share
 * (a logo), stay for the pages to come: made again for every page, they
 * took a text page most of its time. */
static void start_page(tw_mu *m, int slot, int index) {
  const int last = m->last_page[slot] - 1;
  m->last_page[slot] = index + 1;
  if (last < 0 || last == index) return;
  fz_context *ctx = m->ctx;
  pdf_document *pdf = pdf_document_from_fz_document(ctx, m->docs[slot]);
  if (!pdf) return;
  mark_list marks = {NULL, 0, 0};
  fz_var(marks);
  fz_try(ctx) {
    pdf_obj *page = pdf_lookup_page_obj(ctx, pdf, last);
    forget_pictures(ctx, pdf_dict_get_inheritable(ctx, page, PDF_NAME(Resources)), m->own_picture,
                    0, &marks);
  }
  fz_always(ctx) { unmark_all(ctx, &marks); }
  fz_catch(ctx) { /* What was not taken out stays within the store's limit. */ }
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

static void drop_band_page(tw_mu *m, int slot) {
  fz_drop_display_list(m->ctx, m->pages[slot].list);
  memset(&m->pages[slot], 0, sizeof m->pages[slot]);
}

void tw_mu_close(tw_mu *m, int slot) {
  if (slot < 0 || slot >= TW_MU_DOCS) return;
  drop_band_page(m, slot);
  m->last_page[slot] = 0;
  if (!m->docs[slot]) return;
  fz_drop_document(m->ctx, m->docs[slot]);
  m->docs[slot] = NULL;
  /* What the other open documents cached stays theirs. */
  if (!tw_mu_any_open(m)) fz_empty_store(m->ctx);
}

void tw_mu_empty_caches(tw_mu *m) {
  for (int i = 0; i < TW_MU_DOCS; i++) drop_band_page(m, i);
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

/* Page space (y down from the crop box's top left, bounds b) onto the box. */
static fz_matrix box_ctm(fz_rect b, int bx, int by, int bw, int bh, int rotate) {
  float u = b.x1 - b.x0;
  float v = b.y1 - b.y0;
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
  return ctm;
}

/* What the look for colour found: 0 none, 1 pictures or shadings in a colour
 * space of colour, whose pixels may all the same be grey, 2 colour. */
static int list_colour(fz_context *ctx, fz_display_list *list, fz_matrix ctm, int options) {
  int is_color = 0;
  fz_device *test = fz_new_test_device(ctx, &is_color, 0.0f, options, NULL);
  fz_try(ctx) {
    fz_run_display_list(ctx, list, test, ctm, fz_infinite_rect, NULL);
    fz_close_device(ctx, test);
  }
  fz_always(ctx) { fz_drop_device(ctx, test); }
  fz_catch(ctx) { fz_rethrow(ctx); }
  return is_color;
}

/* Whether a page with a list of its own, drawn in colour, has no colour and
 * is drawn gray. Pictures and shadings in a colour space are first told by
 * their colour space alone (no picture is decoded for it); only a page whose
 * colour could be theirs alone has their pixels looked at, up to the first
 * one with colour: a photo in colour shows it at once, and a page of grey
 * pictures saved in RGB (scans, phones' black-and-white photos) is drawn
 * grey, whole, instead of in colour bands that its reader would have to
 * hold to the end to learn that they were grey. */
static int list_is_gray(fz_context *ctx, fz_display_list *list, fz_matrix ctm) {
  int found = list_colour(ctx, list, ctm, 0);
  if (found == 1) found = list_colour(ctx, list, ctm, FZ_TEST_OPT_IMAGES | FZ_TEST_OPT_SHADINGS);
  return found == 0;
}

/* Lines thinner than this many pixels are drawn with the whole page at once:
 * MuPDF cuts an edge that leaves the area drawn at a rounded point, which
 * bends it a little, and a line thinner than a pixel or two then misses
 * pixels now and then along a band (a hairline comes out dotted). */
static const float kThinLine = 2.0f;

/* What a page draws, as far as bands go. */
typedef struct {
  fz_device super;
  int thin;     /* a line thinner than kThinLine */
  int pictures; /* a picture or a shading */
} kind_device;

static void thin_if(fz_device *dev, const fz_stroke_state *stroke, fz_matrix ctm) {
  if (stroke->linewidth * fz_matrix_expansion(ctm) < kThinLine) ((kind_device *)dev)->thin = 1;
}
static void kind_fill_shade(fz_context *ctx, fz_device *dev, fz_shade *shade, fz_matrix ctm,
                            float alpha, fz_color_params cp) {
  (void)ctx, (void)shade, (void)ctm, (void)alpha, (void)cp;
  ((kind_device *)dev)->pictures = 1;
}
static void kind_fill_image(fz_context *ctx, fz_device *dev, fz_image *image, fz_matrix ctm,
                            float alpha, fz_color_params cp) {
  (void)ctx, (void)image, (void)ctm, (void)alpha, (void)cp;
  ((kind_device *)dev)->pictures = 1;
}
static void thin_stroke_path(fz_context *ctx, fz_device *dev, const fz_path *path,
                             const fz_stroke_state *stroke, fz_matrix ctm, fz_colorspace *cs,
                             const float *color, float alpha, fz_color_params cp) {
  (void)ctx, (void)path, (void)cs, (void)color, (void)alpha, (void)cp;
  thin_if(dev, stroke, ctm);
}
static void thin_clip_stroke_path(fz_context *ctx, fz_device *dev, const fz_path *path,
                                  const fz_stroke_state *stroke, fz_matrix ctm, fz_rect scissor) {
  (void)ctx, (void)path, (void)scissor;
  thin_if(dev, stroke, ctm);
}
static void thin_stroke_text(fz_context *ctx, fz_device *dev, const fz_text *text,
                             const fz_stroke_state *stroke, fz_matrix ctm, fz_colorspace *cs,
                             const float *color, float alpha, fz_color_params cp) {
  (void)ctx, (void)text, (void)cs, (void)color, (void)alpha, (void)cp;
  thin_if(dev, stroke, ctm);
}
static void thin_clip_stroke_text(fz_context *ctx, fz_device *dev, const fz_text *text,
                                  const fz_stroke_state *stroke, fz_matrix ctm, fz_rect scissor) {
  (void)ctx, (void)text, (void)scissor;
  thin_if(dev, stroke, ctm);
}

/* Whether the page in list is worth drawing in bands and can be: it has
 * pictures (or shadings), which take a colour page's time and memory, and no
 * line thinner than kThinLine. A page of text and line art is drawn whole,
 * as it always was, at no more cost than one pass. */
static int list_bands(fz_context *ctx, fz_display_list *list, fz_matrix ctm) {
  kind_device *dev = fz_new_derived_device(ctx, kind_device);
  int bands = 0;
  fz_var(bands);
  dev->super.fill_shade = kind_fill_shade;
  dev->super.fill_image = kind_fill_image;
  dev->super.stroke_path = thin_stroke_path;
  dev->super.clip_stroke_path = thin_clip_stroke_path;
  dev->super.stroke_text = thin_stroke_text;
  dev->super.clip_stroke_text = thin_clip_stroke_text;
  fz_try(ctx) {
    fz_run_display_list(ctx, list, &dev->super, ctm, fz_infinite_rect, NULL);
    fz_close_device(ctx, &dev->super);
  }
  fz_always(ctx) {
    bands = dev->pictures && !dev->thin;
    fz_drop_device(ctx, &dev->super);
  }
  fz_catch(ctx) { fz_rethrow(ctx); }
  return bands;
}

static int same_band_page(const band_page *p, int index, int width, int height, int gray, int bx,
                          int by, int bw, int bh, int rotate, int solid, int auto_gray) {
  return p->list && p->index == index && p->width == width && p->height == height &&
         p->gray == gray && p->bx == bx && p->by == by && p->bw == bw && p->bh == bh &&
         p->rotate == rotate && p->solid == solid && p->auto_gray == auto_gray;
}

/* A picture enlarged onto the sheet at print resolution is drawn as its own
 * pixels, each a block of the sheet's, as print drivers draw it: a
 * picture's pixel is a dot or two of the printer's either way, smoothing it
 * costs most of a photo page's time, and the repeated rows and dots of the
 * blocks take half the raster bytes. */
static void hint_device(fz_context *ctx, fz_device *dev, int solid) {
  if (solid) fz_enable_device_hints(ctx, dev, FZ_DONT_INTERPOLATE_IMAGES);
}

int tw_mu_render(tw_mu *m, int slot, int index, unsigned char *samples, int width, int height,
                 int stride, int gray, int band_y, int band_h, int bx, int by, int bw, int bh,
                 int rotate, int solid, int auto_gray, int *drew_gray, int *whole_only,
                 char *msg, size_t msg_len) {
  *drew_gray = gray;
  *whole_only = 0;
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
  band_page *bp = &m->pages[slot];
  if (!same_band_page(bp, index, width, height, gray, bx, by, bw, bh, rotate, solid, auto_gray))
    drop_band_page(m, slot);
  start_page(m, slot, index);
  fz_page *page = NULL;
  fz_pixmap *pix = NULL;
  fz_device *dev = NULL;
  fz_display_list *list = NULL;
  int failed = 0;
  int whole_needed = 0;
  int draw_gray = gray;
  int draw_stride = stride;
  fz_var(page);
  fz_var(pix);
  fz_var(dev);
  fz_var(list);
  fz_var(whole_needed);
  fz_var(draw_gray);
  fz_var(draw_stride);
  fz_try(ctx) {
    if (gray) {
      /* A grey sheet is drawn whole, straight from the page. */
      *whole_only = 1;
      if (band_h < height) {
        whole_needed = 1;
      } else {
        page = fz_load_page(ctx, doc, index);
        fz_rect b = fz_bound_page(ctx, page);
        if (!(b.x1 - b.x0 > 0) || !(b.y1 - b.y0 > 0))
          fz_throw(ctx, FZ_ERROR_GENERIC, "page has no size");
        pix = fz_new_pixmap_with_data(ctx, fz_device_gray(ctx), width, height, NULL, 0, stride,
                                      samples);
        fz_clear_pixmap_with_value(ctx, pix, 255);
        fz_irect clip = {bx, by, bx + bw, by + bh};
        dev = fz_new_draw_device_with_bbox(ctx, fz_identity, pix, &clip);
        hint_device(ctx, dev, solid);
        fz_run_page(ctx, page, dev, box_ctm(b, bx, by, bw, bh, rotate), NULL);
        fz_close_device(ctx, dev);
      }
    } else {
    if (!bp->list) {
      page = fz_load_page(ctx, doc, index);
      fz_rect b = fz_bound_page(ctx, page);
      if (!(b.x1 - b.x0 > 0) || !(b.y1 - b.y0 > 0))
        fz_throw(ctx, FZ_ERROR_GENERIC, "page has no size");
      fz_matrix ctm = box_ctm(b, bx, by, bw, bh, rotate);
      /* The page is read once, into a list that the look for colour and
       * every strip run. */
      list = fz_new_display_list_from_page(ctx, page);
      /* A page without colour is drawn as gray when asked: its pixels are
       * the same, in a third of the memory (see list_is_gray). */
      int g = gray;
      if (!g && auto_gray) g = list_is_gray(ctx, list, ctm);
      bp->list = list;
      list = NULL;
      bp->index = index;
      bp->width = width;
      bp->height = height;
      bp->gray = gray;
      bp->bx = bx;
      bp->by = by;
      bp->bw = bw;
      bp->bh = bh;
      bp->rotate = rotate;
      bp->solid = solid;
      bp->auto_gray = auto_gray;
      bp->ctm = ctm;
      bp->draw_gray = g;
      bp->whole_only = g || !list_bands(ctx, bp->list, ctm);
    }
    if (bp->draw_gray && !gray) {
      draw_gray = 1;
      draw_stride = width;
    }
    /* A page drawn grey takes a third of the memory of a colour one, one
     * of text and line art little time, and one with hairlines cannot be
     * cut (see list_bands): they are drawn whole, at once, as they always
     * were. */
    *whole_only = bp->whole_only;
    fz_colorspace *cs = draw_gray ? fz_device_gray(ctx) : fz_device_rgb(ctx);
    if (*whole_only && band_h < height) {
      whole_needed = 1;
    } else if (*whole_only) {
      pix = fz_new_pixmap_with_data(ctx, cs, width, height, NULL, 0, draw_stride, samples);
      fz_clear_pixmap_with_value(ctx, pix, 255);
      fz_irect clip = {bx, by, bx + bw, by + bh};
      dev = fz_new_draw_device_with_bbox(ctx, fz_identity, pix, &clip);
      hint_device(ctx, dev, solid);
      fz_run_display_list(ctx, bp->list, dev, bp->ctm, fz_infinite_rect, NULL);
      fz_close_device(ctx, dev);
    } else {
      /* A colour page is drawn in strips of the sheet at fixed rows,
       * whatever part of it the memory holds: MuPDF's drawing of a row
       * depends on where the area drawn starts (a picture's pixels are
       * stepped to from its top, an edge from where it enters), so the
       * strips make a row the same whichever band it is drawn in, and with
       * the page drawn whole. */
      pix = fz_new_pixmap_with_data(ctx, cs, width, band_h, NULL, 0, draw_stride, samples);
      pix->y = band_y;
      fz_clear_pixmap_with_value(ctx, pix, 255);
      const int end = band_y + band_h;
      for (int y = band_y; y < end; y = (y / TW_MU_STRIP_ROWS + 1) * TW_MU_STRIP_ROWS) {
        int y1 = (y / TW_MU_STRIP_ROWS + 1) * TW_MU_STRIP_ROWS;
        if (y1 > end) y1 = end;
        fz_irect clip = {bx, by > y ? by : y, bx + bw, by + bh < y1 ? by + bh : y1};
        if (clip.y0 >= clip.y1) continue;
        dev = fz_new_draw_device_with_bbox(ctx, fz_identity, pix, &clip);
        hint_device(ctx, dev, solid);
        fz_run_display_list(ctx, bp->list, dev, bp->ctm, fz_rect_from_irect(clip), NULL);
        fz_close_device(ctx, dev);
        fz_drop_device(ctx, dev);
        dev = NULL;
      }
    }
    }
  }
  fz_always(ctx) {
    fz_drop_display_list(ctx, list);
    fz_drop_device(ctx, dev);
    fz_drop_pixmap(ctx, pix); /* the samples stay the caller's */
    fz_drop_page(ctx, page);
  }
  fz_catch(ctx) {
    set_msg(msg, msg_len, fz_caught_message(ctx));
    failed = 1;
  }
  if (failed) {
    drop_band_page(m, slot);
    return TW_MU_FAILED;
  }
  *drew_gray = draw_gray;
  return whole_needed ? TW_MU_WHOLE : TW_MU_OK;
}
