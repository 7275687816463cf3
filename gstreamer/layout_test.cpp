// Buffers of crafted layouts (video metas, sizes, memories) pushed through
// kestrixconvert with GstHarness: a layout that does not fit its buffer must
// be an element error with a flow error and no output; one that fits must give
// the packed frame's bytes, on a first frame and on a second of the same sizes.
// Usage: kestrix_gst_layout_test [part of a case name]; with KESTRIX_LAYOUT_LOGO
// naming a PNG, every frame (the packed reference too) carries that logo.
#include <gst/check/gstharness.h>
#include <gst/gst.h>
#include <gst/video/video.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int kWidth = 64, kHeight = 48;

struct Case {
  const char* name;
  bool ok;             // converts, to the packed frame's bytes
  const char* format;  // the caps' format
  gsize size;          // the buffer's bytes
  bool meta;           // a GstVideoMeta with the fields below
  gint stride;
  gsize offset;
  guint n_planes = 1;
  GstVideoFormat meta_format = GST_VIDEO_FORMAT_UNKNOWN;  // unknown: the caps' format
  guint meta_width = kWidth, meta_height = kHeight;
  int memories = 1;  // the buffer's bytes split over this many memories
};

int bpp_of(const std::string& format) { return format == "BGR" ? 3 : 4; }

unsigned char pixel(int x, int y, int channel) {
  return static_cast<unsigned char>(x * 7 + y * 13 + channel * 50 + x * y);
}

// The test frame's rows written where the layout puts them; bytes outside any
// row (and rows that fall outside the buffer) stay 0xee.
GstBuffer* make_buffer(const Case& c) {
  const int bpp = bpp_of(c.format), row = kWidth * bpp;
  const gint stride = c.meta ? c.stride : (row + 3) / 4 * 4;
  const gsize offset = c.meta ? c.offset : 0;
  std::vector<unsigned char> bytes(c.size, 0xee);
  for (int y = 0; y < kHeight; ++y) {
    const long long at = static_cast<long long>(offset) + static_cast<long long>(y) * stride;
    if (at < 0 || at + row > static_cast<long long>(c.size)) continue;
    for (int x = 0; x < kWidth; ++x)
      for (int ch = 0; ch < bpp; ++ch) bytes[at + x * bpp + ch] = pixel(x, y, ch);
  }
  GstBuffer* buffer = gst_buffer_new();
  gsize done = 0;
  for (int m = 0; m < c.memories; ++m) {
    const gsize part = m + 1 == c.memories ? c.size - done : c.size / c.memories;
    GstMemory* memory = gst_allocator_alloc(nullptr, part, nullptr);
    GstMapInfo map;
    gst_memory_map(memory, &map, GST_MAP_WRITE);
    std::memcpy(map.data, bytes.data() + done, part);
    gst_memory_unmap(memory, &map);
    gst_buffer_append_memory(buffer, memory);
    done += part;
  }
  if (c.meta) {
    gsize offsets[GST_VIDEO_MAX_PLANES] = {c.offset};
    gint strides[GST_VIDEO_MAX_PLANES] = {c.stride};
    const GstVideoFormat format =
        c.meta_format != GST_VIDEO_FORMAT_UNKNOWN ? c.meta_format : gst_video_format_from_string(c.format);
    GstVideoMeta* meta = gst_buffer_add_video_meta_full(buffer, GST_VIDEO_FRAME_FLAG_NONE, format, c.meta_width,
                                                        c.meta_height, 1, offsets, strides);
    meta->n_planes = c.n_planes;  // set after, as the add refuses no count
  }
  return buffer;
}

struct Outcome {
  std::vector<GstFlowReturn> flows;
  std::vector<std::vector<unsigned char>> frames;
  std::string error;    // the first error message's debug text
  bool warned = false;  // a warning was posted
};

// Pushes the buffer twice into a fresh element.
Outcome run(const Case& c) {
  Outcome out;
  // With a logo, bottom-up rows must still give the packed frame's bytes:
  // the logo follows the picture, not the rows' order in memory.
  const char* logo = std::getenv("KESTRIX_LAYOUT_LOGO");
  GstHarness* h = logo != nullptr && *logo != '\0'
                      ? gst_harness_new_parse(("kestrixconvert overlay-location=" + std::string(logo)).c_str())
                      : gst_harness_new("kestrixconvert");
  GstBus* bus = gst_bus_new();
  gst_element_set_bus(h->element, bus);
  gst_harness_set_src_caps_str(h, ("video/x-raw,format=" + std::string(c.format) + ",width=" + std::to_string(kWidth) +
                                   ",height=" + std::to_string(kHeight) + ",framerate=30/1")
                                      .c_str());
  gst_harness_set_sink_caps_str(
      h, ("video/x-raw,format=I420,width=" + std::to_string(kWidth) + ",height=" + std::to_string(kHeight)).c_str());
  GstBuffer* buffer = make_buffer(c);
  for (int i = 0; i < 2; ++i) {
    out.flows.push_back(gst_harness_push(h, gst_buffer_ref(buffer)));
    if (out.flows.back() != GST_FLOW_OK) break;
  }
  gst_buffer_unref(buffer);
  while (GstBuffer* frame = gst_harness_try_pull(h)) {
    GstMapInfo map;
    gst_buffer_map(frame, &map, GST_MAP_READ);
    out.frames.emplace_back(map.data, map.data + map.size);
    gst_buffer_unmap(frame, &map);
    gst_buffer_unref(frame);
  }
  while (GstMessage* message = gst_bus_pop(bus)) {
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR && out.error.empty()) {
      GError* error = nullptr;
      gchar* debug = nullptr;
      gst_message_parse_error(message, &error, &debug);
      out.error = std::string(error->message) + " | " + (debug != nullptr ? debug : "");
      g_error_free(error);
      g_free(debug);
    }
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_WARNING) out.warned = true;
    gst_message_unref(message);
  }
  gst_element_set_bus(h->element, nullptr);
  gst_object_unref(bus);
  gst_harness_teardown(h);
  return out;
}

std::string flows_text(const Outcome& o) {
  std::string text;
  for (GstFlowReturn f : o.flows) text += std::string(text.empty() ? "" : ", ") + gst_flow_get_name(f);
  return text;
}

// An empty result: the case behaved.
std::string check(const Case& c, const std::vector<unsigned char>& reference) {
  const Outcome o = run(c);
  if (c.ok) {
    if (o.flows.size() != 2 || o.flows[1] != GST_FLOW_OK) return "flows " + flows_text(o) + "; " + o.error;
    if (!o.error.empty() || o.warned) return "a message was posted: " + o.error;
    if (o.frames.size() != 2) return std::to_string(o.frames.size()) + " frames out";
    for (int i = 0; i < 2; ++i)
      if (o.frames[i] != reference) return "frame " + std::to_string(i + 1) + " is not the packed frame's bytes";
    return {};
  }
  if (o.flows[0] != GST_FLOW_ERROR) return "flow " + flows_text(o) + (o.warned ? " with a warning" : "");
  if (!o.frames.empty()) return "a frame went out";
  if (o.error.find("bad input buffer") == std::string::npos) return "error message: \"" + o.error + "\"";
  std::printf("     %s\n", o.error.c_str());
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  gst_init(&argc, &argv);
  const char* only = argc > 1 ? argv[1] : "";
  const gsize packed = kWidth * kHeight * 4, packed_bgr = kWidth * kHeight * 3;
  const gsize row = kWidth * 4, last = (kHeight - 1) * row;
  const std::vector<Case> cases = {
      {"meta, packed rows", true, "BGRx", packed, true, 256, 0},
      {"meta, padded rows after an offset", true, "BGRx", 64 + (kHeight - 1) * 320 + row, true, 320, 64},
      {"meta, stride 32768 in a buffer that holds it", true, "BGRx", (kHeight - 1) * 32768 + row, true, 32768, 0},
      {"meta, stride -256 from the last row (bottom-up rows)", true, "BGRx", packed, true, -256, last},
      {"meta, stride -320 from an offset", true, "BGRx", 16 + (kHeight - 1) * 320 + row, true, -320,
       16 + (kHeight - 1) * 320},
      {"meta, rows across two memories", true, "BGRx", packed, true, 256, 0, 1, GST_VIDEO_FORMAT_UNKNOWN, kWidth,
       kHeight, 2},
      {"meta, larger than the caps", true, "BGRx", 320 * kHeight, true, 320, 0, 1, GST_VIDEO_FORMAT_UNKNOWN, 80, 50},
      {"no meta, a longer buffer", true, "BGRx", packed + 100, false, 0, 0},
      {"no meta, two memories", true, "BGRx", packed, false, 0, 0, 1, GST_VIDEO_FORMAT_UNKNOWN, kWidth, kHeight, 2},
      {"BGR meta, stride 200 after an offset", true, "BGR", 8 + (kHeight - 1) * 200 + 192, true, 200, 8},

      {"no meta, one byte short", false, "BGRx", packed - 1, false, 0, 0},
      {"no meta, half the frame", false, "BGRx", packed / 2, false, 0, 0},
      {"meta, stride 32768 in 12288 bytes", false, "BGRx", packed, true, 32768, 0},
      {"meta, stride -256 at offset 0", false, "BGRx", packed, true, -256, 0},
      {"meta, stride -256 with room for one row too few", false, "BGRx", packed, true, -256, last - row},
      {"meta, stride -256 from past the end", false, "BGRx", packed, true, -256, packed - row + 1},
      {"meta, stride 0", false, "BGRx", packed, true, 0, 0},
      {"meta, stride 4", false, "BGRx", packed, true, 4, 0},
      {"meta, stride 255", false, "BGRx", packed, true, 255, 0},
      {"meta, stride -255", false, "BGRx", packed, true, -255, last},
      {"meta, stride INT_MIN", false, "BGRx", packed, true, INT_MIN, 0},
      {"meta, offset 1 puts the last row past the end", false, "BGRx", packed, true, 256, 1},
      {"meta, offset 2^62", false, "BGRx", packed, true, 256, gsize{1} << 62},
      {"meta, 0 planes", false, "BGRx", packed, true, 256, 0, 0},
      {"meta, 2 planes", false, "BGRx", packed, true, 256, 0, 2},
      {"meta, 5 planes", false, "BGRx", packed, true, 256, 0, 5},
      {"meta, BGR on BGRx caps", false, "BGRx", packed, true, 256, 0, 1, GST_VIDEO_FORMAT_BGR},
      {"meta, smaller than the caps", false, "BGRx", packed, true, 256, 0, 1, GST_VIDEO_FORMAT_UNKNOWN, kWidth, 40},
      {"BGR meta, stride 191", false, "BGR", packed_bgr, true, 191, 0},
      {"BGR no meta, one row short", false, "BGR", packed_bgr - 192, false, 0, 0},
  };

  // The packed frames' bytes, from buffers as a plain source sends them.
  std::vector<unsigned char> reference[2];
  for (int i = 0; i < 2; ++i) {
    const Outcome o = run({"reference", true, i == 0 ? "BGRx" : "BGR", i == 0 ? packed : packed_bgr, false, 0, 0});
    if (o.frames.empty() || o.frames[0].size() != kWidth * kHeight * 3 / 2) {
      std::printf("FAIL the packed %s frame does not convert: %s\n", i == 0 ? "BGRx" : "BGR", o.error.c_str());
      return 1;
    }
    reference[i] = o.frames[0];
  }
  int failed = 0, passed = 0;
  for (const Case& c : cases) {
    if (std::strstr(c.name, only) == nullptr) continue;
    const std::string problem = check(c, reference[std::string(c.format) == "BGR" ? 1 : 0]);
    if (problem.empty()) {
      ++passed;
      std::printf("ok   %s\n", c.name);
    } else {
      ++failed;
      std::printf("FAIL %s: %s\n", c.name, problem.c_str());
    }
    std::fflush(stdout);
  }
  std::printf("layouts: %d passed, %d failed\n", passed, failed);
  gst_deinit();
  return failed == 0 && passed > 0 ? 0 : 1;
}
