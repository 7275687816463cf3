// libFuzzer target over kestrixconvert's buffer handling: each input becomes
// caps, element properties and one input buffer (its size, memories and
// GstVideoMeta), pushed through the element in this process with GstHarness
// (the element's source is compiled in and registered statically). A model
// here says whether the buffer's rows lie inside it. The target aborts, so
// that libFuzzer reports the input, when
//   - a buffer that fits does not convert, or its frame differs from that of
//     the same pixels in a packed buffer, pushed next (and again after it, so
//     that the library's cached source array is used as well as made),
//   - a buffer that does not fit is not refused with GST_FLOW_ERROR and an
//     error message, or a frame goes out for it,
//   - a sanitizer reports.
//
// Layout; a read past the end gives 0:
//   u8 formats   bits 0-1 input BGRx, BGRA, BGR, BGRx; bit 2 output NV12 (else
//                I420); bits 3-5 filter (the catalogue's row, mod its size); bits 6-7 threads 0, 1, 2, 0
//   u8 w, u8 h   input size: 1 + (v & 63)
//   u8 w, u8 h   output size: 2 * (1 + (v & 31))
//   u8 meta      bit 0 a video meta; bits 1-3 v, its n_planes (v + 1) & 7;
//                bits 4-5 its format: the caps', another packed one, I420,
//                the caps'; bit 6 its size one pixel smaller (bit 7 of
//                `sizes` picks the side), else larger by `sizes` & 7
//   u8 sizes     see above; bit 3 the buffer in two memories
//   u8 stride    mode: 0 the packed row, 1 row + d, 2 -(row + d), 3 raw
//   i8 d
//   i32 raw stride
//   u8 offset    mode: 0 zero, 1 room for the rows before it + e, 2 raw, 3 e
//   i8 e
//   u32 raw offset
//   u8 size      mode: 0 the end of the last row + s, 1 the caps' frame size
//                (packed rows of GStreamer's stride) + s
//   i16 s
//   rest         the pixels, repeated
#include <gst/check/gstharness.h>
#include <gst/gst.h>
#include <gst/video/video.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kestrix/scalers.h"

extern "C" void gst_plugin_kestrix_register(void);

namespace {

class Reader {
 public:
  Reader(const uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  uint8_t u8() { return pos_ < size_ ? data_[pos_++] : 0; }
  uint16_t u16() { return static_cast<uint16_t>(u8() | (u8() << 8)); }
  uint32_t u32() { return u16() | (static_cast<uint32_t>(u16()) << 16); }
  const uint8_t* rest(std::size_t* n) {
    *n = size_ - pos_;
    return data_ + pos_;
  }

 private:
  const uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

[[noreturn]] void fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "gst_buffer_fuzz: %s: %s\n", what, detail.c_str());
  std::abort();
}

struct Pushed {
  std::vector<GstFlowReturn> flows;
  std::vector<std::vector<uint8_t>> frames;
  std::string error;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  gst_init(argc, argv);
  gst_plugin_kestrix_register();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  Reader in(data, size);
  static const char* const kInputs[] = {"BGRx", "BGRA", "BGR", "BGRx"};
  const uint8_t formats = in.u8();
  const char* format = kInputs[formats & 3];
  const GstVideoFormat caps_format = gst_video_format_from_string(format);
  const int bpp = caps_format == GST_VIDEO_FORMAT_BGR ? 3 : 4;
  const char* out_format = formats & 4 ? "NV12" : "I420";
  const char* filter = kestrix::kScalerCatalogue[((formats >> 3) & 7) % kestrix::kScalerCount].name;
  const unsigned threads = (formats >> 6) == 3 ? 0 : formats >> 6;
  const int w = 1 + (in.u8() & 63), h = 1 + (in.u8() & 63);
  const int ow = 2 * (1 + (in.u8() & 31)), oh = 2 * (1 + (in.u8() & 31));
  const uint8_t meta_bits = in.u8(), sizes = in.u8();
  const uint8_t stride_mode = in.u8();
  const int8_t d = static_cast<int8_t>(in.u8());
  const int32_t raw_stride = static_cast<int32_t>(in.u32());
  const uint8_t offset_mode = in.u8();
  const int8_t e = static_cast<int8_t>(in.u8());
  const uint32_t raw_offset = in.u32();
  const uint8_t size_mode = in.u8();
  const int16_t slack = static_cast<int16_t>(in.u16());
  std::size_t pixel_count = 0;
  const uint8_t* pixels = in.rest(&pixel_count);

  const bool has_meta = meta_bits & 1;
  const guint n_planes = (((meta_bits >> 1) & 7) + 1) & 7;
  static const GstVideoFormat kOtherPacked[] = {GST_VIDEO_FORMAT_BGRA, GST_VIDEO_FORMAT_BGR, GST_VIDEO_FORMAT_BGRx};
  const GstVideoFormat meta_format = ((meta_bits >> 4) & 3) == 1   ? kOtherPacked[formats & 3 ? (formats & 3) - 1 : 2]
                                     : ((meta_bits >> 4) & 3) == 2 ? GST_VIDEO_FORMAT_I420
                                                                   : caps_format;
  guint meta_w = w, meta_h = h;
  if (meta_bits & 64) {
    (sizes & 128 ? meta_h : meta_w) -= 1;
  } else {
    meta_w += sizes & 7;
    meta_h += sizes & 7;
  }
  const int memories = sizes & 8 ? 2 : 1;

  const int64_t row = static_cast<int64_t>(w) * bpp;
  const int64_t default_stride = (row + 3) / 4 * 4;
  int32_t stride = static_cast<int32_t>(default_stride);
  if (has_meta) {
    switch (stride_mode & 3) {
      case 0: stride = static_cast<int32_t>(row); break;
      case 1: stride = static_cast<int32_t>(row + d); break;
      case 2: stride = static_cast<int32_t>(-(row + d)); break;
      default: stride = raw_stride; break;
    }
  }
  const int64_t step = stride < 0 ? -static_cast<int64_t>(stride) : stride;
  uint64_t offset = 0;
  if (has_meta) {
    switch (offset_mode & 3) {
      case 0: offset = 0; break;
      case 1: offset = static_cast<uint64_t>(std::max<int64_t>(0, (stride < 0 ? step * (h - 1) : 0) + e)); break;
      case 2: offset = raw_offset; break;
      default: offset = static_cast<uint8_t>(e); break;
    }
  }
  // The first byte past the last row, where the layout can have one.
  const int64_t end =
      stride < 0 ? static_cast<int64_t>(offset) + row : static_cast<int64_t>(offset) + step * (h - 1) + row;
  constexpr int64_t kMaxBuffer = int64_t{1} << 22;
  const int64_t base = size_mode & 1 ? default_stride * h : std::min(end, kMaxBuffer);
  const int64_t bytes = std::min(kMaxBuffer, std::max<int64_t>(0, base + slack));

  // The model: every byte of every row of the caps' size inside the buffer.
  bool fits = step >= row && step <= INT_MAX && end <= bytes;
  if (stride < 0 && static_cast<int64_t>(offset) < step * (h - 1)) fits = false;
  if (has_meta &&
      (meta_format != caps_format || n_planes != 1 || meta_w < static_cast<guint>(w) || meta_h < static_cast<guint>(h)))
    fits = false;

  // The buffer: each row's pixels where the layout puts them, 0xa5 elsewhere.
  std::vector<uint8_t> layout(static_cast<std::size_t>(bytes), 0xa5);
  std::vector<uint8_t> packed(static_cast<std::size_t>(default_stride * h), 0);
  std::size_t next = 0;
  for (int y = 0; y < h; ++y) {
    for (int64_t x = 0; x < row; ++x) {
      const uint8_t value = pixel_count > 0 ? pixels[next++ % pixel_count] : static_cast<uint8_t>(x + y);
      packed[static_cast<std::size_t>(y * default_stride + x)] = value;
      const int64_t at = static_cast<int64_t>(offset) + y * static_cast<int64_t>(stride) + x;
      if (at >= 0 && at < bytes) layout[static_cast<std::size_t>(at)] = value;
    }
  }
  const auto make = [](const std::vector<uint8_t>& content, int parts) {
    GstBuffer* buffer = gst_buffer_new();
    std::size_t done = 0;
    for (int m = 0; m < parts; ++m) {
      const std::size_t part = m + 1 == parts ? content.size() - done : content.size() / parts;
      // Blocks of exactly the part's size, so that AddressSanitizer sees a
      // read past them (the default allocator's blocks have slack).
      void* block = g_malloc(part > 0 ? part : 1);
      if (part > 0) std::memcpy(block, content.data() + done, part);
      gst_buffer_append_memory(buffer, gst_memory_new_wrapped(GstMemoryFlags(0), block, part, 0, part, block, g_free));
      done += part;
    }
    return buffer;
  };
  GstBuffer* crafted = make(layout, memories);
  if (has_meta) {
    gsize offsets[GST_VIDEO_MAX_PLANES] = {static_cast<gsize>(offset)};
    gint strides[GST_VIDEO_MAX_PLANES] = {stride};
    GstVideoMeta* meta = gst_buffer_add_video_meta_full(crafted, GST_VIDEO_FRAME_FLAG_NONE, meta_format, meta_w, meta_h,
                                                        1, offsets, strides);
    meta->n_planes = n_planes;
  }
  GstBuffer* plain = make(packed, 1);

  GstHarness* harness = gst_harness_new("kestrixconvert");
  g_object_set(harness->element, "threads", threads, nullptr);
  gst_util_set_object_arg(G_OBJECT(harness->element), "filter", filter);
  GstBus* bus = gst_bus_new();
  gst_element_set_bus(harness->element, bus);
  const std::string caps = "video/x-raw,format=" + std::string(format) + ",width=" + std::to_string(w) +
                           ",height=" + std::to_string(h) + ",framerate=30/1";
  gst_harness_set_src_caps_str(harness, caps.c_str());
  gst_harness_set_sink_caps_str(harness, ("video/x-raw,format=" + std::string(out_format) +
                                          ",width=" + std::to_string(ow) + ",height=" + std::to_string(oh))
                                             .c_str());
  Pushed pushed;
  GstBuffer* order[] = {crafted, plain, crafted};
  for (GstBuffer* buffer : order) {
    pushed.flows.push_back(gst_harness_push(harness, gst_buffer_ref(buffer)));
    if (pushed.flows.back() != GST_FLOW_OK) break;
  }
  gst_buffer_unref(crafted);
  gst_buffer_unref(plain);
  while (GstBuffer* frame = gst_harness_try_pull(harness)) {
    GstMapInfo map;
    gst_buffer_map(frame, &map, GST_MAP_READ);
    pushed.frames.emplace_back(map.data, map.data + map.size);
    gst_buffer_unmap(frame, &map);
    gst_buffer_unref(frame);
  }
  while (GstMessage* message = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR)) {
    GError* error = nullptr;
    gchar* debug = nullptr;
    gst_message_parse_error(message, &error, &debug);
    if (pushed.error.empty()) pushed.error = debug != nullptr ? debug : error->message;
    g_error_free(error);
    g_free(debug);
    gst_message_unref(message);
  }
  gst_element_set_bus(harness->element, nullptr);
  gst_object_unref(bus);
  gst_harness_teardown(harness);

  const std::string what = caps + " to " + out_format + " " + std::to_string(ow) + "x" + std::to_string(oh) +
                           " filter " + filter + " threads " + std::to_string(threads) + ", stride " +
                           std::to_string(stride) + " offset " + std::to_string(offset) + " bytes " +
                           std::to_string(bytes) + (has_meta ? " with a meta" : "");
  if (fits) {
    if (pushed.flows.size() != 3 || pushed.flows.back() != GST_FLOW_OK)
      fail("a buffer that fits did not convert", what + ": " + pushed.error);
    if (pushed.frames.size() != 3) fail("frames missing", what);
    for (int i : {0, 2})
      if (pushed.frames[i] != pushed.frames[1])
        fail("the frame differs from the packed buffer's", what + " (frame " + std::to_string(i + 1) + " of 3)");
  } else {
    if (pushed.flows[0] != GST_FLOW_ERROR) fail("a buffer that does not fit was not refused", what);
    if (pushed.error.find("bad input buffer") == std::string::npos)
      fail("no error message for a buffer that does not fit", what + ": " + pushed.error);
    if (!pushed.frames.empty()) fail("a frame went out for a buffer that does not fit", what);
  }
  return 0;
}
