#include "ffi.hpp"

#include <array>
#include <exception>
#include <string_view>
#include <utility>
#include <variant>

#include "arrow/array.hpp"
#include "arrow/export.hpp"
#include "arrow/schema.hpp"
#include "arrow_api.hpp"
#include "utils/parallel.hpp"
#include "utils/per_thread.hpp"
#include "utils/utf8.hpp"

namespace tessark {

namespace {

constexpr int32_t kOk = 0;
constexpr int32_t kBadArgument = 1;
constexpr int32_t kImportFailed = 2;
constexpr int32_t kSchemaExportFailed = 4;
constexpr int32_t kInternalFailure = 99;

constexpr std::array<int32_t, 7> kStatusByVariant{6, 7, 5, 9, 8, 10, 11};
constexpr int32_t kStatusBeyondTable = 12;

// An exported schema not yet handed to the caller.
struct SchemaGuard {
  ArrowSchema raw{};
  SchemaGuard() = default;
  SchemaGuard(const SchemaGuard&) = delete;
  SchemaGuard& operator=(const SchemaGuard&) = delete;
  ~SchemaGuard() {
    if (raw.release != nullptr) raw.release(&raw);
  }
};

}  // namespace

int32_t status_for(const PolygonizeError& error) {
  const size_t n = error.number();
  return n < kStatusByVariant.size() ? kStatusByVariant[n] : kStatusBeyondTable;
}

PolygonizerOptions options_from_config(const PolygonizeFfiConfig& config) {
  PolygonizerOptions options = PolygonizerOptions::defaults();
  options.node_input = config.node != 0;
  options.snap_grid_size = config.snap;
  options.extract_only_polygonal = config.extract_only_polygonal != 0;
  options.diagnostics.enabled = config.report_mode != 0;
  options.diagnostics.report_mode = config.report_mode != 0;
  return options;
}

int32_t polygonize_ffi_internal(ArrowArray* in_array, ArrowSchema* in_schema, ArrowArray* out_array,
                                ArrowSchema* out_schema, PolygonizerOptions options) {
  if (in_array == nullptr || in_schema == nullptr || out_array == nullptr || out_schema == nullptr)
    return kBadArgument;

  // The field is read before the array is touched: a schema that cannot be
  // read leaves the array with the caller.
  auto field = arrow::import_field(in_schema);
  if (std::holds_alternative<arrow::Error>(field)) return kImportFailed;
  const arrow::Field& input_field = std::get<arrow::Field>(field);

  // From here on the input array is ours; `input` releases it on every way out.
  arrow::ArrayOwner taken = arrow::take_array(in_array);
  auto input = arrow::import_array(std::move(taken), input_field.type);
  if (std::holds_alternative<arrow::Error>(input)) return kImportFailed;

  auto outcome = polygonize_arrow(std::get<arrow::ArrayData>(input), input_field, std::move(options));
  input = arrow::Error{};  // drop the last reference: the producer's release runs now
  if (auto* error = std::get_if<PolygonizeError>(&outcome)) return status_for(*error);

  // Both structures are built before either is handed over, so a failure
  // while building leaves the caller's output untouched.
  arrow::PolygonArray& polygons = std::get<arrow::PolygonArray>(outcome);
  SchemaGuard schema;
  const auto schema_error = arrow::export_schema(polygons.type, &schema.raw);
  arrow::export_array(std::move(polygons.array), out_array);
  if (schema_error) return kSchemaExportFailed;
  *out_schema = std::exchange(schema.raw, ArrowSchema{});
  return kOk;
}

// The one guard of each entry point: an internal failure that escapes the
// pipeline's own guard (or an exhausted heap) is reported on stderr and
// becomes status 99. The thread is readied for throwing and the pool started
// before anything else, while memory is at hand.
template <class Body>
int32_t guard_entry(Body&& body) noexcept {
  if (!ready_thread()) {
    report_internal_failure("std::bad_alloc");
    return kInternalFailure;
  }
  try {
    parallel::start_pool();
    return body();
  } catch (const std::exception& e) {
    report_internal_failure(e.what());
  } catch (...) {
    report_internal_failure("unknown failure");
  }
  return kInternalFailure;
}

}  // namespace tessark

using tessark::PolygonizerOptions;

extern "C" TESSARK_API int32_t polygonize_ffi(ArrowArray* in_array, ArrowSchema* in_schema, ArrowArray* out_array,
                                              ArrowSchema* out_schema, const PolygonizeFfiConfig* config) noexcept {
  return tessark::guard_entry([&] {
    if (config == nullptr) return tessark::kBadArgument;
    return tessark::polygonize_ffi_internal(in_array, in_schema, out_array, out_schema,
                                            tessark::options_from_config(*config));
  });
}

extern "C" TESSARK_API int32_t polygonize_with_options_ffi(ArrowArray* in_array, ArrowSchema* in_schema,
                                                           ArrowArray* out_array, ArrowSchema* out_schema,
                                                           const uint8_t* options_json,
                                                           size_t options_json_len) noexcept {
  return tessark::guard_entry([&] {
    if (options_json == nullptr) return tessark::kBadArgument;
    const std::string_view text(reinterpret_cast<const char*>(options_json), options_json_len);
    if (!tessark::is_valid_utf8(text)) return tessark::kBadArgument;
    auto options = PolygonizerOptions::from_json(text);
    if (!std::holds_alternative<PolygonizerOptions>(options)) return tessark::kBadArgument;
    return tessark::polygonize_ffi_internal(in_array, in_schema, out_array, out_schema,
                                            std::move(std::get<PolygonizerOptions>(options)));
  });
}

extern "C" TESSARK_API void polygonize_result_free(ArrowArray*, ArrowSchema*) noexcept {}
