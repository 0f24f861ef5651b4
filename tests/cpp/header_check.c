/* The public header compiles as C, and C sees the record layout that C++
 * does. */
#include <tessark/tessark.h>

size_t tessark_c_config_size(void) { return sizeof(PolygonizeFfiConfig); }
size_t tessark_c_snap_offset(void) { return offsetof(PolygonizeFfiConfig, snap); }
size_t tessark_c_report_mode_offset(void) { return offsetof(PolygonizeFfiConfig, report_mode); }
size_t tessark_c_array_size(void) { return sizeof(struct ArrowArray); }
size_t tessark_c_schema_size(void) { return sizeof(struct ArrowSchema); }
