/* The thin C layer over MuPDF that the render engine process runs.
 *
 * MuPDF reports errors by longjmp (fz_try/fz_catch), which must never cross
 * a C++ frame with destructors. Every MuPDF call of the engine is therefore
 * made here, in C, and each function turns MuPDF's exceptions into a return
 * code and a message. One tw_mu serves one thread: the engine is
 * single-threaded.
 */
#ifndef TARNWICK_INTERNAL_RENDER_MUPDF_LAYER_H_
#define TARNWICK_INTERNAL_RENDER_MUPDF_LAYER_H_

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct tw_mu tw_mu;

/* Documents open at once, each in a slot of its own (0 .. TW_MU_DOCS - 1). */
#define TW_MU_DOCS 6

/* Colour pages are drawn in strips of this many rows of the sheet (see
 * tw_mu_render); a band starts on a strip. */
#define TW_MU_STRIP_ROWS 512

/* Result codes. */
enum {
  TW_MU_OK = 0,
  TW_MU_FAILED = 1, /* a MuPDF call failed; msg holds its message */
  TW_MU_OPEN = 2,   /* the document did not load; *reason holds the code */
  TW_MU_PAGE = 3,   /* the page is not in the document's page tree; msg says why */
  TW_MU_WHOLE = 4   /* the page is drawn whole only: nothing was drawn */
};

/* Why a document did not load, numbered as the renderer reports it. */
enum {
  TW_MU_REASON_UNKNOWN = 1,
  TW_MU_REASON_FILE = 2,
  TW_MU_REASON_FORMAT = 3,
  TW_MU_REASON_PASSWORD = 4,
  TW_MU_REASON_SECURITY = 5
};

/* A MuPDF context whose resource store keeps at most store_limit bytes, and
 * band_room more while a page is drawn in bands (its pictures, decoded once
 * for all its bands). NULL on failure, with the reason in msg. */
tw_mu *tw_mu_new(size_t store_limit, size_t band_room, char *msg, size_t msg_len);
void tw_mu_free(tw_mu *m);

/* Loads the PDF document read from fd (size bytes, read with pread; fd stays
 * the caller's) into slot, closing what the slot held, and counts its
 * pages: the pages its page tree really holds, never more than the tree
 * claims. */
int tw_mu_open(tw_mu *m, int slot, int fd, int64_t size, int *pages, int *reason, char *msg,
               size_t msg_len);
/* Closes the document in slot, if any; the resource store is emptied once
 * no document is open. */
void tw_mu_close(tw_mu *m, int slot);
/* Whether any slot holds a document. */
int tw_mu_any_open(const tw_mu *m);

/* Empties the resource store and the glyph cache (both refill as pages
 * need them). */
void tw_mu_empty_caches(tw_mu *m);

/* The size in points of page index (0-based) of the document in slot as displayed: its crop box
 * with the page's own rotation applied. TW_MU_PAGE when the page cannot be found or loaded from the
 * document (a fault of the file, not of MuPDF). */
int tw_mu_page_size(tw_mu *m, int slot, int index, double *width, double *height, char *msg,
                    size_t msg_len);

/* Renders page index of the document in slot onto the sheet at samples: the band_h rows from row
 * band_y of a sheet of width x height pixels (n = 1 gray or 3 RGB bytes a pixel, stride bytes a
 * row, no alpha). The band is filled with white, then the page is drawn stretched into the box
 * (bx, by, bw, bh) of the sheet, turned a quarter clockwise when rotate is set, and clipped to the
 * box. band_y is a multiple of TW_MU_STRIP_ROWS: a band's rows are those of the whole sheet drawn
 * at once, byte for byte; the page is read once for all its bands while they are asked for one
 * after the other (in any order). A page drawn gray, or with lines thinner than a pixel or two,
 * is drawn whole only (*whole_only is set): asked for a band of it, TW_MU_WHOLE. With solid
 * set, text and line art are drawn without anti-aliasing (every pixel is inside a shape or
 * outside it) and enlarged pictures as their pixels. With auto_gray on an RGB sheet, a page that
 * has no colour is drawn in gray instead, a byte a pixel and width bytes a row; *drew_gray says
 * whether the page was drawn gray. */
int tw_mu_render(tw_mu *m, int slot, int index, unsigned char *samples, int width, int height,
                 int stride, int gray, int band_y, int band_h, int bx, int by, int bw, int bh,
                 int rotate, int solid, int auto_gray, int *drew_gray, int *whole_only, char *msg,
                 size_t msg_len);

#ifdef __cplusplus
}
#endif

#endif /* TARNWICK_INTERNAL_RENDER_MUPDF_LAYER_H_ */
