/* tessark: polygonize planar linework from C over the Arrow C data interface.
 *
 * Input: an Arrow array of line strings, either a GeoArrow native line-string
 * array (list or large list of x/y[/z/m] structs or of interleaved
 * fixed-size lists of doubles) or a list / large list of structs whose
 * columns "x" and "y" (else the first two columns) are Float64.
 * Output: a GeoArrow polygon array as a plain list array,
 *   list<rings: list<vertices: struct<x: double, y: double>>>
 * with 32-bit offsets and no validity bitmaps.
 *
 * Ownership. The library takes the input array over (it moves it out of
 * `in_array`, zeroing the caller's structure) once the input schema has been
 * read, and releases it before returning. `in_schema` is only read. On status
 * 0 the caller owns `out_array` and `out_schema` and releases each through its
 * `release` callback; on status 4 only `out_array` has been written. The
 * output structures are overwritten without being read.
 *
 * Status codes:
 *   0   success
 *   1   a required pointer is null, or the options are not valid
 *       (input array untouched)
 *   2   the input cannot be imported (input array untouched when the schema
 *       itself is unreadable, else taken over and released)
 *   4   the output schema could not be exported
 *   5   bad buffer shape (offsets, missing x/y column, values not a struct)
 *   6   an x or y column is not Float64
 *   7   a NaN or infinite coordinate
 *   8   the polygonization itself failed
 *   9, 10, 12  reserved error classes
 *   11  the input is neither a line-string array nor a list of x/y structs
 *   99  an internal failure, reported on stderr (the input array is released
 *       if it was taken)
 */
#ifndef TESSARK_TESSARK_H
#define TESSARK_TESSARK_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The Arrow C data interface (a published, stable ABI). */
#ifndef ARROW_C_DATA_INTERFACE
#define ARROW_C_DATA_INTERFACE

#define ARROW_FLAG_DICTIONARY_ORDERED 1
#define ARROW_FLAG_NULLABLE 2
#define ARROW_FLAG_MAP_KEYS_SORTED 4

struct ArrowSchema {
  /* Array type description */
  const char* format;
  const char* name;
  const char* metadata;
  int64_t flags;
  int64_t n_children;
  struct ArrowSchema** children;
  struct ArrowSchema* dictionary;

  /* Release callback */
  void (*release)(struct ArrowSchema*);
  /* Opaque producer-specific data */
  void* private_data;
};

struct ArrowArray {
  /* Array data description */
  int64_t length;
  int64_t null_count;
  int64_t offset;
  int64_t n_buffers;
  int64_t n_children;
  const void** buffers;
  struct ArrowArray** children;
  struct ArrowArray* dictionary;

  /* Release callback */
  void (*release)(struct ArrowArray*);
  /* Opaque producer-specific data */
  void* private_data;
};

#endif /* ARROW_C_DATA_INTERFACE */

#define TESSARK_API __attribute__((visibility("default")))

#ifdef __cplusplus
#define TESSARK_NOEXCEPT noexcept
#else
#define TESSARK_NOEXCEPT
#endif

/* Configuration of polygonize_ffi. Any non-zero byte counts as true. Options
 * not listed here take their built-in defaults. */
typedef struct PolygonizeFfiConfig {
  uint8_t node;                   /* node (split and snap) the input first */
  double snap;                    /* snap grid size, used as given */
  uint8_t extract_only_polygonal; /* keep only polygonal output */
  uint8_t report_mode;            /* gather diagnostics (dropped on this road) */
} PolygonizeFfiConfig;

#ifdef __cplusplus
static_assert(offsetof(PolygonizeFfiConfig, node) == 0, "PolygonizeFfiConfig layout");
static_assert(offsetof(PolygonizeFfiConfig, snap) == 8, "PolygonizeFfiConfig layout");
static_assert(offsetof(PolygonizeFfiConfig, extract_only_polygonal) == 16, "PolygonizeFfiConfig layout");
static_assert(offsetof(PolygonizeFfiConfig, report_mode) == 17, "PolygonizeFfiConfig layout");
static_assert(sizeof(PolygonizeFfiConfig) == 24 && alignof(PolygonizeFfiConfig) == 8,
              "PolygonizeFfiConfig layout");
static_assert(sizeof(struct ArrowSchema) == 72 && sizeof(struct ArrowArray) == 80,
              "Arrow C data interface layout");
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
_Static_assert(offsetof(PolygonizeFfiConfig, snap) == 8, "PolygonizeFfiConfig layout");
_Static_assert(offsetof(PolygonizeFfiConfig, extract_only_polygonal) == 16, "PolygonizeFfiConfig layout");
_Static_assert(offsetof(PolygonizeFfiConfig, report_mode) == 17, "PolygonizeFfiConfig layout");
_Static_assert(sizeof(PolygonizeFfiConfig) == 24, "PolygonizeFfiConfig layout");
#endif

/* Polygonizes with the options of `config`. Returns a status code (above). */
TESSARK_API int32_t polygonize_ffi(struct ArrowArray* in_array, struct ArrowSchema* in_schema,
                                   struct ArrowArray* out_array, struct ArrowSchema* out_schema,
                                   const PolygonizeFfiConfig* config) TESSARK_NOEXCEPT;

/* Polygonizes with the options JSON text of `options_json_len` bytes (UTF-8,
 * no terminating NUL needed; a NUL inside the length makes it invalid). */
TESSARK_API int32_t polygonize_with_options_ffi(struct ArrowArray* in_array, struct ArrowSchema* in_schema,
                                                struct ArrowArray* out_array,
                                                struct ArrowSchema* out_schema,
                                                const uint8_t* options_json,
                                                size_t options_json_len) TESSARK_NOEXCEPT;

/* Does nothing: it reads neither argument. The output structures are freed
 * through their own release callbacks. */
TESSARK_API void polygonize_result_free(struct ArrowArray* out_array,
                                        struct ArrowSchema* out_schema) TESSARK_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* TESSARK_TESSARK_H */
