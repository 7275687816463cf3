// kestrixconvert: BGR, BGRx or BGRA video/x-raw in, I420 or NV12 out at the
// size downstream asks for, through the kestrix library.
//
// Each element converts on a kestrix::Converter of its own (frame buffers,
// overlay, and on the CPU device its own worker threads and plans), so
// pipelines in one process run side by side and none rebuilds another's
// buffers.
#include <gst/base/gstbasetransform.h>
#include <gst/gst.h>
#include <gst/video/gstvideofilter.h>
#include <gst/video/video.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "kestrix/converter.h"
#include "kestrix/debug_log.h"
#include "kestrix/kestrix.h"
#include "kestrix/scalers.h"
#include "tools/kestrix/overlay.h"
#include "tools/kestrix/png_io.h"

GST_DEBUG_CATEGORY_STATIC(kestrix_debug);
#define GST_CAT_DEFAULT kestrix_debug

namespace {

constexpr int kMaxSide = 16384;

// The filter property's values: the scaler catalogue's rows, numbered by
// their place in it.
GType filter_get_type() {
  static GType type = 0;
  static GEnumValue values[kestrix::kScalerCount + 1] = {};
  if (g_once_init_enter(&type)) {
    for (std::size_t i = 0; i < kestrix::kScalerCount; ++i)
      values[i] =
          GEnumValue{static_cast<gint>(i), kestrix::kScalerCatalogue[i].description, kestrix::kScalerCatalogue[i].name};
    g_once_init_leave(&type, g_enum_register_static("GstKestrixConvertFilter", values));
  }
  return type;
}

constexpr gint kDefaultFilter = 0;  // the catalogue's first row, "auto"
static_assert(kestrix::kScalerCatalogue[kDefaultFilter].id == kestrix::Scaler::kAreaOrCubic);

kestrix::Scaler scaler_of(gint filter) {
  return filter >= 0 && static_cast<std::size_t>(filter) < kestrix::kScalerCount ? kestrix::kScalerCatalogue[filter].id
                                                                                 : kestrix::Scaler::kAreaOrCubic;
}

// The premultiplied logo, rows as cu_set_alpha takes them for top-down frames.
struct Overlay {
  std::vector<unsigned char> pixels;
  int width = 0;
  int height = 0;
};

struct Frame {
  const unsigned char* src;
  int src_w, src_h, bpp, stride;
  unsigned char* dst;
  int dst_w, dst_h, out_format;
  kestrix::Scaler scaler;
};

}  // namespace

G_BEGIN_DECLS

#define GST_TYPE_KESTRIX_CONVERT (gst_kestrix_convert_get_type())
G_DECLARE_FINAL_TYPE(GstKestrixConvert, gst_kestrix_convert, GST, KESTRIX_CONVERT, GstVideoFilter)

G_END_DECLS

// Element state that GObject does not construct: made in init, freed in
// finalize; used by the streaming thread alone, or by start and stop.
struct ConvertState {
  std::unique_ptr<const Overlay> overlay;
  bool overlay_stored = false;         // the converter holds `overlay`
  std::vector<unsigned char> scratch;  // the output frame when downstream's layout is not the packed one
  std::vector<unsigned char> staging;  // rows copied top-down or with room past each, see convert
  int bpp = 4;
  int out_format = KESTRIX_FORMAT_I420;
  std::unique_ptr<kestrix::Converter> converter;
  int converter_threads = -1;  // the threads property the converter was made with
  // The sizes and pixel layout of the converter's buffers; cached_src_w 0: none.
  int cached_src_w = 0, cached_src_h = 0, cached_dst_w = 0, cached_dst_h = 0, cached_bpp = 0;
  bool cached_repacked = false;

  std::string convert(const Frame& f, int threads);
};

// An empty result means f.dst holds the frame.
std::string ConvertState::convert(const Frame& f, int threads) {
  if (converter == nullptr || converter_threads != threads) {
    converter.reset(new (std::nothrow) kestrix::Converter(threads, kestrix::Converter::StrideChange::kKeepWiderArray));
    if (converter == nullptr) return "no memory for a converter";
    converter_threads = threads;
    overlay_stored = false;
    cached_src_w = 0;
  }
  if (!converter->open()) return "no usable device";
  // The converter keeps the source array of the first frame of a set of
  // sizes, as wide as that frame's rows are apart, and fills its bytes past
  // each row with the row's last pixel. The scalers' taps past the right edge
  // read that pixel again only where the array has room for two more pixels,
  // so the first frame goes in with the tool's room: the buffer's own rows
  // when they have it, else one copy of them with it; later frames of the
  // same sizes go in uncopied with their own stride and give the same bytes.
  // (A 32-bit frame for the 3-byte kernels is repacked whatever its stride.)
  // Rows stored bottom-up (a negative stride) are copied in display order,
  // so that the logo lands in the picture's lower right corner as for any
  // other frame. One row has no stride to speak of (a meta may give it any).
  const int given_stride = f.src_h == 1 ? f.src_w * f.bpp : f.stride;
  const bool reversed = given_stride < 0;
  const int magnitude = reversed ? -given_stride : given_stride;
  const int roomy = (f.src_w + 2) * f.bpp;
  const bool repacked_now = f.bpp == 4 && kestrix::reads_three_byte_pixels(f.scaler);
  const bool fresh = cached_src_w != f.src_w || cached_src_h != f.src_h || cached_dst_w != f.dst_w ||
                     cached_dst_h != f.dst_h || cached_bpp != f.bpp || cached_repacked != repacked_now;
  const int pitch = fresh && !repacked_now && magnitude < roomy ? roomy : magnitude;
  const unsigned char* src = f.src;
  int stride = given_stride;
  if (reversed || pitch != magnitude) {
    const std::size_t row_bytes = static_cast<std::size_t>(f.src_w) * f.bpp;
    const std::size_t need = static_cast<std::size_t>(pitch) * f.src_h;
    try {
      // Kept by the element, so size changes back and forth allocate no more.
      if (staging.size() < need) staging.assign(need, 0);
    } catch (const std::bad_alloc&) {
      cached_src_w = 0;
      return "no memory for a " + std::to_string(need) + "-byte copy of the frame";
    }
    for (int y = 0; y < f.src_h; ++y)
      std::memcpy(staging.data() + static_cast<std::size_t>(y) * pitch,
                  f.src + static_cast<std::ptrdiff_t>(y) * f.stride, row_bytes);
    src = staging.data();
    stride = pitch;
  }
  cached_src_w = f.src_w;
  cached_src_h = f.src_h;
  cached_dst_w = f.dst_w;
  cached_dst_h = f.dst_h;
  cached_bpp = f.bpp;
  cached_repacked = repacked_now;

  if (overlay != nullptr && !overlay_stored) {
    if (!converter->set_overlay(overlay->pixels.data(), overlay->width, overlay->height, overlay->width * 4))
      return "could not store the " + std::to_string(overlay->width) + "x" + std::to_string(overlay->height) +
             " overlay";
    overlay_stored = true;
  }
  converter->set_overlay_enabled(overlay != nullptr);

  if (converter->convert(f.scaler, f.bpp == 4, f.out_format, src, f.src_w, f.src_h, stride, f.dst, f.dst_w, f.dst_h))
    return {};
  cached_src_w = 0;
  return "could not convert a " + std::to_string(f.src_w) + "x" + std::to_string(f.src_h) + " frame to " +
         std::to_string(f.dst_w) + "x" + std::to_string(f.dst_h) + " with filter " + kestrix::scaler_name(f.scaler);
}

struct _GstKestrixConvert {
  GstVideoFilter parent;
  // Properties, under the object lock.
  gchar* overlay_location;
  gint filter;
  guint threads;
  ConvertState* state;
};

G_DEFINE_TYPE(GstKestrixConvert, gst_kestrix_convert, GST_TYPE_VIDEO_FILTER)

enum { PROP_0, PROP_OVERLAY_LOCATION, PROP_FILTER, PROP_THREADS };

#define SINK_CAPS                                             \
  "video/x-raw, format = (string) { BGRx, BGRA, BGR }, "      \
  "width = (int) [ 1, 16384 ], height = (int) [ 1, 16384 ], " \
  "framerate = (fraction) [ 0/1, 2147483647/1 ]"
#define SRC_CAPS                                              \
  "video/x-raw, format = (string) { I420, NV12 }, "           \
  "width = (int) [ 2, 16384 ], height = (int) [ 2, 16384 ], " \
  "framerate = (fraction) [ 0/1, 2147483647/1 ], "            \
  "colorimetry = (string) bt709, chroma-site = (string) jpeg"

static GstStaticPadTemplate sink_template =
    GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS(SINK_CAPS));
static GstStaticPadTemplate src_template =
    GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS(SRC_CAPS));

static void set_string_list(GstStructure* s, const char* field, std::initializer_list<const char*> items) {
  GValue list = G_VALUE_INIT;
  g_value_init(&list, GST_TYPE_LIST);
  for (const char* item : items) {
    GValue v = G_VALUE_INIT;
    g_value_init(&v, G_TYPE_STRING);
    g_value_set_string(&v, item);
    gst_value_list_append_and_take_value(&list, &v);
  }
  gst_structure_take_value(s, field, &list);
}

// Any size to any size; the colour always changes, so there is no passthrough.
static GstCaps* gst_kestrix_convert_transform_caps(GstBaseTransform*, GstPadDirection direction, GstCaps* caps,
                                                   GstCaps* filter) {
  GstCaps* result = gst_caps_new_empty();
  for (guint i = 0; i < gst_caps_get_size(caps); ++i) {
    GstCapsFeatures* features = gst_caps_get_features(caps, i);
    if (features != nullptr && !gst_caps_features_is_any(features) &&
        !gst_caps_features_is_equal(features, GST_CAPS_FEATURES_MEMORY_SYSTEM_MEMORY))
      continue;
    GstStructure* s = gst_structure_copy(gst_caps_get_structure(caps, i));
    gst_structure_remove_fields(s, "format", "colorimetry", "chroma-site", "width", "height", nullptr);
    // Any pixel aspect ratio on the other side: fixate picks the one that
    // keeps the picture's shape, as videoconvertscale does.
    if (gst_structure_has_field(s, "pixel-aspect-ratio"))
      gst_structure_set(s, "pixel-aspect-ratio", GST_TYPE_FRACTION_RANGE, 1, G_MAXINT, G_MAXINT, 1, nullptr);
    if (direction == GST_PAD_SINK) {
      set_string_list(s, "format", {"I420", "NV12"});
      gst_structure_set(s, "width", GST_TYPE_INT_RANGE, 2, kMaxSide, "height", GST_TYPE_INT_RANGE, 2, kMaxSide,
                        "colorimetry", G_TYPE_STRING, "bt709", "chroma-site", G_TYPE_STRING, "jpeg", nullptr);
    } else {
      set_string_list(s, "format", {"BGRx", "BGRA", "BGR"});
      gst_structure_set(s, "width", GST_TYPE_INT_RANGE, 1, kMaxSide, "height", GST_TYPE_INT_RANGE, 1, kMaxSide,
                        nullptr);
    }
    result = gst_caps_merge_structure(result, s);
  }
  if (filter != nullptr) {
    GstCaps* both = gst_caps_intersect_full(filter, result, GST_CAPS_INTERSECT_FIRST);
    gst_caps_unref(result);
    result = both;
  }
  return result;
}

// `length` * n / d rounded to the nearest whole number, at least 1 and at
// most kMaxSide; for the output side rounded down to even, as 4:2:0 needs.
static int scaled_side(int length, gint n, gint d, bool even) {
  const guint64 scaled = gst_util_uint64_scale_int_round(static_cast<guint64>(length), n, d);
  int side = static_cast<int>(MIN(scaled, static_cast<guint64>(kMaxSide)));
  if (even) side &= ~1;
  return MAX(even ? 2 : 1, side);
}

// Keep the other side's size, frame rate and the picture's display aspect
// ratio where the caps leave a choice: a side that downstream fixes takes the
// other side (or, with both fixed, the pixel aspect ratio) from the input's
// shape. The output size is rounded down to even, as 4:2:0 needs.
static GstCaps* gst_kestrix_convert_fixate_caps(GstBaseTransform*, GstPadDirection direction, GstCaps* caps,
                                                GstCaps* othercaps) {
  othercaps = gst_caps_make_writable(gst_caps_truncate(othercaps));
  GstStructure* other = gst_caps_get_structure(othercaps, 0);
  const GstStructure* given = gst_caps_get_structure(caps, 0);
  const bool even = direction == GST_PAD_SINK;
  int from_w = 0, from_h = 0, num = 0, den = 0;
  if (gst_structure_get_int(given, "width", &from_w) && gst_structure_get_int(given, "height", &from_h)) {
    gint from_par_n = 1, from_par_d = 1;
    if (!gst_structure_get_fraction(given, "pixel-aspect-ratio", &from_par_n, &from_par_d)) from_par_n = from_par_d = 1;
    // The display aspect ratio, which the other side keeps.
    gint dar_n = 0, dar_d = 0;
    if (!gst_util_fraction_multiply(from_w, from_h, from_par_n, from_par_d, &dar_n, &dar_d)) {
      dar_n = from_w;
      dar_d = from_h;
    }
    int w = 0, h = 0;
    const bool w_fixed = gst_structure_get_int(other, "width", &w);
    const bool h_fixed = gst_structure_get_int(other, "height", &h);
    const bool has_par = gst_structure_has_field(other, "pixel-aspect-ratio");
    gint par_n = 1, par_d = 1;
    if (has_par && !gst_structure_get_fraction(other, "pixel-aspect-ratio", &par_n, &par_d)) {
      if (w_fixed && h_fixed) {
        // Both sides given: the pixel shape that keeps the picture's.
        gint n = 0, d = 0;
        if (gst_util_fraction_multiply(dar_n, dar_d, h, w, &n, &d))
          gst_structure_fixate_field_nearest_fraction(other, "pixel-aspect-ratio", n, d);
      } else {
        gst_structure_fixate_field_nearest_fraction(other, "pixel-aspect-ratio", from_par_n, from_par_d);
      }
      if (!gst_structure_get_fraction(other, "pixel-aspect-ratio", &par_n, &par_d)) par_n = par_d = 1;
    }
    // Output pixels per input display unit: width = height * dar / par.
    gint w_per_h_n = 0, w_per_h_d = 0;
    const bool ratio = gst_util_fraction_multiply(dar_n, dar_d, par_d, par_n, &w_per_h_n, &w_per_h_d);
    const bool same_par = gst_util_fraction_compare(par_n, par_d, from_par_n, from_par_d) == 0;
    if (ratio && w_fixed && !h_fixed) {
      gst_structure_fixate_field_nearest_int(other, "height", scaled_side(w, w_per_h_d, w_per_h_n, even));
    } else if (ratio && h_fixed && !w_fixed) {
      gst_structure_fixate_field_nearest_int(other, "width", scaled_side(h, w_per_h_n, w_per_h_d, even));
    } else if (!w_fixed && !h_fixed) {
      const int out_h = even ? MAX(2, from_h & ~1) : from_h;
      const int out_w =
          ratio && !same_par ? scaled_side(out_h, w_per_h_n, w_per_h_d, even) : (even ? MAX(2, from_w & ~1) : from_w);
      gst_structure_fixate_field_nearest_int(other, "width", out_w);
      gst_structure_fixate_field_nearest_int(other, "height", out_h);
    }
  }
  if (gst_structure_get_fraction(given, "framerate", &num, &den))
    gst_structure_fixate_field_nearest_fraction(other, "framerate", num, den);
  return gst_caps_fixate(othercaps);
}

static gboolean gst_kestrix_convert_set_info(GstVideoFilter* filter, GstCaps*, GstVideoInfo* in_info, GstCaps*,
                                             GstVideoInfo* out_info) {
  GstKestrixConvert* self = GST_KESTRIX_CONVERT(filter);
  const int w = GST_VIDEO_INFO_WIDTH(out_info), h = GST_VIDEO_INFO_HEIGHT(out_info);
  if (w % 2 != 0 || h % 2 != 0) {
    GST_ELEMENT_ERROR(self, CORE, NEGOTIATION, (nullptr),
                      ("output size %dx%d: width and height must be even for 4:2:0", w, h));
    return FALSE;
  }
  self->state->bpp = GST_VIDEO_INFO_FORMAT(in_info) == GST_VIDEO_FORMAT_BGR ? 3 : 4;
  self->state->out_format =
      GST_VIDEO_INFO_FORMAT(out_info) == GST_VIDEO_FORMAT_NV12 ? KESTRIX_FORMAT_NV12 : KESTRIX_FORMAT_I420;
  self->state->scratch.assign(static_cast<std::size_t>(w) * h * 3 / 2, 0);
  GST_DEBUG_OBJECT(self, "%dx%d %s to %dx%d %s", GST_VIDEO_INFO_WIDTH(in_info), GST_VIDEO_INFO_HEIGHT(in_info),
                   GST_VIDEO_INFO_NAME(in_info), w, h, GST_VIDEO_INFO_NAME(out_info));
  return TRUE;
}

// True when the mapped frame's planes lie where the library writes them.
static bool packed_layout(const GstVideoFrame* frame) {
  const int w = GST_VIDEO_FRAME_WIDTH(frame), h = GST_VIDEO_FRAME_HEIGHT(frame);
  const guint8* base = static_cast<const guint8*>(GST_VIDEO_FRAME_PLANE_DATA(frame, 0));
  for (guint p = 0; p < GST_VIDEO_FRAME_N_PLANES(frame); ++p) {
    const std::size_t offset =
        p == 0 ? 0 : static_cast<std::size_t>(w) * h + (p - 1) * (static_cast<std::size_t>(w) * h / 4);
    const int stride = p == 0 || GST_VIDEO_FRAME_N_PLANES(frame) == 2 ? w : w / 2;
    if (GST_VIDEO_FRAME_PLANE_STRIDE(frame, p) != stride ||
        static_cast<const guint8*>(GST_VIDEO_FRAME_PLANE_DATA(frame, p)) != base + offset)
      return false;
  }
  return true;
}

static void copy_planes(const unsigned char* packed, GstVideoFrame* frame) {
  const int w = GST_VIDEO_FRAME_WIDTH(frame), h = GST_VIDEO_FRAME_HEIGHT(frame);
  const guint8* const mapped = static_cast<const guint8*>(frame->map[0].data);
  const std::size_t mapped_size = frame->map[0].size;
  const bool nv12 = GST_VIDEO_FRAME_N_PLANES(frame) == 2;
  for (guint p = 0; p < GST_VIDEO_FRAME_N_PLANES(frame); ++p) {
    const int row_bytes = p == 0 || nv12 ? w : w / 2;
    const int rows = p == 0 ? h : h / 2;
    guint8* out = static_cast<guint8*>(GST_VIDEO_FRAME_PLANE_DATA(frame, p));
    const int stride = GST_VIDEO_FRAME_PLANE_STRIDE(frame, p);
    // The padding after each row is written too, where it lies in the
    // mapping, so that a frame's bytes never depend on what its buffer held.
    const std::size_t gap = static_cast<std::size_t>(stride < 0 ? -stride : stride) - row_bytes;
    for (int y = 0; y < rows; ++y) {
      guint8* row = out + static_cast<std::ptrdiff_t>(y) * stride;
      std::memcpy(row, packed + y * row_bytes, row_bytes);
      const std::size_t end = static_cast<std::size_t>(row - mapped) + row_bytes;
      if (gap > 0 && end <= mapped_size) std::memset(row + row_bytes, 0, std::min(gap, mapped_size - end));
    }
    packed += static_cast<std::size_t>(row_bytes) * rows;
  }
}

static GstFlowReturn gst_kestrix_convert_transform_frame(GstVideoFilter* filter, GstVideoFrame* in_frame,
                                                         GstVideoFrame* out_frame) {
  GstKestrixConvert* self = GST_KESTRIX_CONVERT(filter);
  ConvertState& state = *self->state;
  GST_OBJECT_LOCK(self);
  const int filter_choice = self->filter;
  const int threads = static_cast<int>(self->threads);
  GST_OBJECT_UNLOCK(self);

  const bool direct = packed_layout(out_frame);
  Frame f{};
  f.src = static_cast<const unsigned char*>(GST_VIDEO_FRAME_PLANE_DATA(in_frame, 0));
  f.src_w = GST_VIDEO_FRAME_WIDTH(in_frame);
  f.src_h = GST_VIDEO_FRAME_HEIGHT(in_frame);
  f.bpp = state.bpp;
  f.stride = GST_VIDEO_FRAME_PLANE_STRIDE(in_frame, 0);
  f.dst = direct ? static_cast<unsigned char*>(GST_VIDEO_FRAME_PLANE_DATA(out_frame, 0)) : state.scratch.data();
  f.dst_w = GST_VIDEO_FRAME_WIDTH(out_frame);
  f.dst_h = GST_VIDEO_FRAME_HEIGHT(out_frame);
  f.out_format = state.out_format;
  f.scaler = scaler_of(filter_choice);

  const std::string error = state.convert(f, threads);
  if (!error.empty()) {
    GST_ELEMENT_ERROR(self, STREAM, FAILED, (nullptr), ("%s", error.c_str()));
    return GST_FLOW_ERROR;
  }
  if (!direct) copy_planes(state.scratch.data(), out_frame);
  return GST_FLOW_OK;
}

// Bytes a row of a plane holds, and its rows, at the caps' size.
static void plane_extent(const GstVideoInfo* info, guint plane, gint64* row_bytes, gint64* rows) {
  gint comp[GST_VIDEO_MAX_COMPONENTS];
  gst_video_format_info_component(info->finfo, plane, comp);
  *row_bytes =
      static_cast<gint64>(GST_VIDEO_FORMAT_INFO_SCALE_WIDTH(info->finfo, comp[0], GST_VIDEO_INFO_WIDTH(info))) *
      GST_VIDEO_FORMAT_INFO_PSTRIDE(info->finfo, comp[0]);
  *rows = GST_VIDEO_FORMAT_INFO_SCALE_HEIGHT(info->finfo, comp[0], GST_VIDEO_INFO_HEIGHT(info));
}

// Describes a buffer mapped whole as a frame, its planes where its video meta
// or else the caps put them, once every byte of every row is known to lie in
// the mapping. A meta is only its sender's word, and GstVideoFilter's own map
// trusts it (and maps just the memory holding a plane's first byte).
static std::string frame_from_map(const GstVideoInfo* info, GstBuffer* buffer, const GstMapInfo& map,
                                  GstVideoFrame* frame) {
  const GstVideoMeta* meta = gst_buffer_get_video_meta(buffer);
  const guint planes = GST_VIDEO_INFO_N_PLANES(info);
  if (meta != nullptr) {
    if (meta->format != GST_VIDEO_INFO_FORMAT(info))
      return std::string("its video meta says ") + gst_video_format_to_string(meta->format) + ", the caps " +
             GST_VIDEO_INFO_NAME(info);
    if (static_cast<gint64>(meta->width) < GST_VIDEO_INFO_WIDTH(info) ||
        static_cast<gint64>(meta->height) < GST_VIDEO_INFO_HEIGHT(info))
      return "its video meta's size " + std::to_string(meta->width) + "x" + std::to_string(meta->height) +
             " is smaller than the caps' " + std::to_string(GST_VIDEO_INFO_WIDTH(info)) + "x" +
             std::to_string(GST_VIDEO_INFO_HEIGHT(info));
    if (meta->n_planes != planes)
      return "its video meta has " + std::to_string(meta->n_planes) + " planes, " + GST_VIDEO_INFO_NAME(info) +
             " has " + std::to_string(planes);
  }
  *frame = GstVideoFrame();
  frame->info = *info;
  frame->buffer = buffer;
  frame->meta = const_cast<GstVideoMeta*>(meta);
  frame->id = meta != nullptr ? meta->id : -1;
  frame->map[0] = map;
  for (guint p = 0; p < planes; ++p) {
    const gsize offset = meta != nullptr ? meta->offset[p] : GST_VIDEO_INFO_PLANE_OFFSET(info, p);
    const gint stride = meta != nullptr ? meta->stride[p] : GST_VIDEO_INFO_PLANE_STRIDE(info, p);
    gint64 row_bytes = 0, rows = 0;
    plane_extent(info, p, &row_bytes, &rows);
    const std::string plane = "plane " + std::to_string(p) + " (stride " + std::to_string(stride) + ", offset " +
                              std::to_string(offset) + "): ";
    // Shorter strides overlap rows; the magnitude must also fit an int.
    const gint64 step = stride < 0 ? -static_cast<gint64>(stride) : stride;
    if (step < row_bytes)
      return plane + "rows of " + std::to_string(row_bytes) + " bytes need a stride of at least that magnitude";
    if (step > G_MAXINT) return plane + "a stride of magnitude 2^31 is not taken";
    // Rows run backwards from the offset when the stride is negative.
    const guint64 before = stride < 0 ? static_cast<guint64>(step * (rows - 1)) : 0;
    const guint64 from =
        stride < 0 ? static_cast<guint64>(row_bytes) : static_cast<guint64>(step * (rows - 1) + row_bytes);
    if (offset < before)
      return plane + "its " + std::to_string(rows) + " rows going backwards need the offset to be at least " +
             std::to_string(before);
    if (offset > map.size || from > map.size - offset)
      return plane + std::to_string(rows) + " rows of " + std::to_string(row_bytes) + " bytes end past the buffer's " +
             std::to_string(map.size) + " bytes";
    frame->info.offset[p] = offset;
    frame->info.stride[p] = stride;
    frame->data[p] = static_cast<guint8*>(map.data) + offset;
  }
  return {};
}

// Maps both buffers itself, so that a bad layout is an element error instead
// of a crash, and not GstVideoFilter's warning with an unconverted frame.
static GstFlowReturn gst_kestrix_convert_transform(GstBaseTransform* trans, GstBuffer* inbuf, GstBuffer* outbuf) {
  GstVideoFilter* filter = GST_VIDEO_FILTER(trans);
  if (!filter->negotiated) {
    GST_ELEMENT_ERROR(trans, CORE, NOT_IMPLEMENTED, (nullptr), ("unknown format"));
    return GST_FLOW_NOT_NEGOTIATED;
  }
  GstMapInfo in_map, out_map;
  if (!gst_buffer_map(inbuf, &in_map, GST_MAP_READ)) {
    GST_ELEMENT_ERROR(trans, STREAM, FAILED, (nullptr), ("could not map the input buffer"));
    return GST_FLOW_ERROR;
  }
  if (!gst_buffer_map(outbuf, &out_map, GST_MAP_WRITE)) {
    gst_buffer_unmap(inbuf, &in_map);
    GST_ELEMENT_ERROR(trans, STREAM, FAILED, (nullptr), ("could not map the output buffer"));
    return GST_FLOW_ERROR;
  }
  GstVideoFrame in_frame, out_frame;
  std::string error = frame_from_map(&filter->in_info, inbuf, in_map, &in_frame);
  if (!error.empty()) {
    error = "bad input buffer of " + std::to_string(in_map.size) + " bytes for " +
            std::to_string(GST_VIDEO_INFO_WIDTH(&filter->in_info)) + "x" +
            std::to_string(GST_VIDEO_INFO_HEIGHT(&filter->in_info)) + " " + GST_VIDEO_INFO_NAME(&filter->in_info) +
            ": " + error;
  } else {
    error = frame_from_map(&filter->out_info, outbuf, out_map, &out_frame);
    if (!error.empty()) error = "bad output buffer of " + std::to_string(out_map.size) + " bytes: " + error;
  }
  GstFlowReturn result = GST_FLOW_ERROR;
  if (!error.empty())
    GST_ELEMENT_ERROR(trans, STREAM, FORMAT, (nullptr), ("%s", error.c_str()));
  else
    result = gst_kestrix_convert_transform_frame(filter, &in_frame, &out_frame);
  gst_buffer_unmap(outbuf, &out_map);
  gst_buffer_unmap(inbuf, &in_map);
  return result;
}

// The logo is read when the element starts, so a bad path fails the pipeline
// before the first frame.
static gboolean gst_kestrix_convert_start(GstBaseTransform* trans) {
  GstKestrixConvert* self = GST_KESTRIX_CONVERT(trans);
  GST_OBJECT_LOCK(self);
  const std::string location = self->overlay_location != nullptr ? self->overlay_location : "";
  GST_OBJECT_UNLOCK(self);
  self->state->overlay.reset();
  self->state->overlay_stored = false;
  if (location.empty()) return TRUE;

  if (!g_file_test(location.c_str(), G_FILE_TEST_IS_REGULAR)) {
    GST_ELEMENT_ERROR(self, RESOURCE, NOT_FOUND, (nullptr),
                      ("overlay-location \"%s\" is not a file", location.c_str()));
    return FALSE;
  }
  kestrix_cli::Image logo;
  std::string error;
  if (!kestrix_cli::read_png(location, kestrix_cli::PngLayout::kRgbaStraightTopDown, kMaxSide, logo, error)) {
    GST_ELEMENT_ERROR(self, RESOURCE, READ, (nullptr), ("overlay-location: %s", error.c_str()));
    return FALSE;
  }
  auto overlay = std::make_unique<Overlay>();
  overlay->pixels = kestrix_cli::overlay_pixels(logo, false);
  overlay->width = logo.width;
  overlay->height = logo.height;
  self->state->overlay = std::move(overlay);
  return TRUE;
}

// A stopped element holds no frame buffers, threads or overlay.
static gboolean gst_kestrix_convert_stop(GstBaseTransform* trans) {
  ConvertState& state = *GST_KESTRIX_CONVERT(trans)->state;
  state.overlay.reset();
  state.overlay_stored = false;
  state.converter.reset();
  std::vector<unsigned char>().swap(state.staging);
  return TRUE;
}

static void gst_kestrix_convert_set_property(GObject* object, guint id, const GValue* value, GParamSpec* pspec) {
  GstKestrixConvert* self = GST_KESTRIX_CONVERT(object);
  GST_OBJECT_LOCK(self);
  switch (id) {
    case PROP_OVERLAY_LOCATION:
      g_free(self->overlay_location);
      self->overlay_location = g_value_dup_string(value);
      break;
    case PROP_FILTER: self->filter = g_value_get_enum(value); break;
    case PROP_THREADS: self->threads = g_value_get_uint(value); break;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec); break;
  }
  GST_OBJECT_UNLOCK(self);
}

static void gst_kestrix_convert_get_property(GObject* object, guint id, GValue* value, GParamSpec* pspec) {
  GstKestrixConvert* self = GST_KESTRIX_CONVERT(object);
  GST_OBJECT_LOCK(self);
  switch (id) {
    case PROP_OVERLAY_LOCATION: g_value_set_string(value, self->overlay_location); break;
    case PROP_FILTER: g_value_set_enum(value, self->filter); break;
    case PROP_THREADS: g_value_set_uint(value, self->threads); break;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec); break;
  }
  GST_OBJECT_UNLOCK(self);
}

static void gst_kestrix_convert_finalize(GObject* object) {
  GstKestrixConvert* self = GST_KESTRIX_CONVERT(object);
  g_free(self->overlay_location);
  delete self->state;
  G_OBJECT_CLASS(gst_kestrix_convert_parent_class)->finalize(object);
}

static void gst_kestrix_convert_class_init(GstKestrixConvertClass* klass) {
  GObjectClass* object_class = G_OBJECT_CLASS(klass);
  GstElementClass* element_class = GST_ELEMENT_CLASS(klass);
  GstBaseTransformClass* transform_class = GST_BASE_TRANSFORM_CLASS(klass);
  GstVideoFilterClass* filter_class = GST_VIDEO_FILTER_CLASS(klass);

  object_class->set_property = gst_kestrix_convert_set_property;
  object_class->get_property = gst_kestrix_convert_get_property;
  object_class->finalize = gst_kestrix_convert_finalize;
  const auto flags = static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS | GST_PARAM_MUTABLE_READY);
  g_object_class_install_property(
      object_class, PROP_OVERLAY_LOCATION,
      g_param_spec_string("overlay-location", "Overlay location",
                          "PNG logo with alpha, blended into the lower right corner of every frame", nullptr, flags));
  g_object_class_install_property(
      object_class, PROP_FILTER,
      g_param_spec_enum(
          "filter", "Filter", "Resizing kernel", filter_get_type(), kDefaultFilter,
          static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS | GST_PARAM_MUTABLE_PLAYING)));
  g_object_class_install_property(
      object_class, PROP_THREADS,
      g_param_spec_uint(
          "threads", "Threads", "Worker threads of this element's converter (0: one per core)", 0, 256, 0,
          static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS | GST_PARAM_MUTABLE_PLAYING)));

  gst_element_class_set_static_metadata(element_class, "kestrix converter", "Filter/Converter/Video/Scaler",
                                        "Resizes BGR/BGRx/BGRA video, blends a logo and converts it to I420 or NV12 "
                                        "(BT.709 limited range) with the kestrix library",
                                        "kestrix developers");
  gst_element_class_add_static_pad_template(element_class, &sink_template);
  gst_element_class_add_static_pad_template(element_class, &src_template);
  gst_type_mark_as_plugin_api(filter_get_type(), static_cast<GstPluginAPIFlags>(0));

  transform_class->transform_caps = gst_kestrix_convert_transform_caps;
  transform_class->fixate_caps = gst_kestrix_convert_fixate_caps;
  transform_class->start = gst_kestrix_convert_start;
  transform_class->stop = gst_kestrix_convert_stop;
  transform_class->passthrough_on_same_caps = FALSE;
  filter_class->set_info = gst_kestrix_convert_set_info;
  // Called from transform alone; set, because GstVideoFilter turns an element
  // without it in place.
  filter_class->transform_frame = gst_kestrix_convert_transform_frame;
  transform_class->transform = gst_kestrix_convert_transform;
}

static void gst_kestrix_convert_init(GstKestrixConvert* self) {
  self->overlay_location = nullptr;
  self->filter = kDefaultFilter;
  self->threads = 0;
  self->state = new ConvertState();
}

// The library's device messages ("gpu initialized() ok!") go to the debug log.
static void log_device_message(const char* text) { GST_INFO("%s", text); }

static gboolean plugin_init(GstPlugin* plugin) {
  GST_DEBUG_CATEGORY_INIT(kestrix_debug, "kestrixconvert", 0, "kestrix converter");
  kestrix::set_debug_sink(&log_device_message);
  return gst_element_register(plugin, "kestrixconvert", GST_RANK_NONE, GST_TYPE_KESTRIX_CONVERT);
}

#define PACKAGE "kestrix"
GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, kestrix, "kestrix video conversion", plugin_init,
                  KESTRIX_PLUGIN_VERSION, "MIT", "kestrix", "kestrix")
