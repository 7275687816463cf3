// kestrix::Converter: process_frame's bytes on state of its own, converters
// side by side in threads, and no rebuild because another converter has
// another size.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "kestrix/converter.h"
#include "kestrix/kestrix.h"
#include "kestrix/videoScale.h"
#include "tests/support/test_device.h"

namespace {

using kestrix::Scaler;
using Bytes = std::vector<unsigned char>;

struct Source {
  Bytes bytes;
  int w, h, bpp, stride;
};

Source random_source(std::mt19937& rng, int w, int h, int bpp, int padding = 0) {
  std::uniform_int_distribution<int> byte(0, 255);
  Source s{Bytes(static_cast<std::size_t>((w * bpp + padding) * h)), w, h, bpp, w * bpp + padding};
  for (auto& b : s.bytes) b = static_cast<unsigned char>(byte(rng));
  return s;
}

// A premultiplied logo, rows as cu_set_alpha takes them.
struct Logo {
  Bytes pixels;
  int w, h;
};

Logo random_logo(std::mt19937& rng, int w, int h) {
  std::uniform_int_distribution<int> byte(0, 255);
  Logo logo{Bytes(static_cast<std::size_t>(w * h * 4)), w, h};
  for (std::size_t i = 0; i < logo.pixels.size(); i += 4) {
    const int alpha = byte(rng);
    for (int c = 0; c < 3; ++c) logo.pixels[i + c] = static_cast<unsigned char>(byte(rng) * alpha / 255);
    logo.pixels[i + 3] = static_cast<unsigned char>(alpha);
  }
  return logo;
}

std::size_t frame_bytes(int w, int h) { return static_cast<std::size_t>(w) * h * 3 / 2; }

// The exports' frame, made alone: a fresh state, then the overlay if any.
Bytes exported(Scaler scaler, const Source& s, int format, int dstW, int dstH, const Logo* logo,
               bool bottomUp = false) {
  cu_cleanup();
  if (logo != nullptr) {
    EXPECT_EQ(cu_set_alpha(logo->pixels.data(), logo->w, logo->h, logo->w * 4), 1);
  }
  cu_set_alpha_flag(logo != nullptr ? 1 : 0);
  Bytes dst(frame_bytes(dstW, dstH));
  EXPECT_EQ(kestrix::process_frame(scaler, s.bpp == 4, format, s.bytes.data(), s.w, bottomUp ? -s.h : s.h, s.stride,
                                   dst.data(), dstW, dstH),
            1);
  cu_cleanup();
  cu_set_alpha_flag(0);
  return dst;
}

Bytes converted(kestrix::Converter& c, Scaler scaler, const Source& s, int format, int dstW, int dstH,
                bool bottomUp = false) {
  Bytes dst(frame_bytes(dstW, dstH));
  EXPECT_TRUE(c.convert(scaler, s.bpp == 4, format, s.bytes.data(), s.w, bottomUp ? -s.h : s.h, s.stride, dst.data(),
                        dstW, dstH));
  return dst;
}

struct Sizes {
  int srcW, srcH, dstW, dstH;
};

std::string describe(Scaler scaler, const Source& s, const Sizes& z) {
  return std::string(kestrix::scaler_name(scaler)) + " bpp " + std::to_string(s.bpp) + " " + std::to_string(z.srcW) +
         "x" + std::to_string(z.srcH) + " -> " + std::to_string(z.dstW) + "x" + std::to_string(z.dstH);
}

// Every scaler of the catalogue, grown, shrunk and kept, both pixel sizes,
// both layouts, with a logo, top-down and bottom-up.
TEST(Converter, GivesProcessFramesBytesForEveryScaler) {
  std::mt19937 rng(5);
  const Sizes sizes[] = {{23, 17, 40, 30}, {41, 31, 22, 18}, {16, 16, 16, 16}, {33, 9, 18, 32}};
  const Logo logo = random_logo(rng, 7, 5);
  for (const kestrix::ScalerInfo& info : kestrix::kScalerCatalogue)
    for (const Sizes& z : sizes)
      for (int bpp : {3, 4}) {
        const Source s = random_source(rng, z.srcW, z.srcH, bpp, 4);
        kestrix::Converter converter(2);
        ASSERT_TRUE(converter.set_overlay(logo.pixels.data(), logo.w, logo.h, logo.w * 4));
        converter.set_overlay_enabled(true);
        for (int format : {KESTRIX_FORMAT_I420, KESTRIX_FORMAT_NV12})
          for (bool bottomUp : {false, true}) {
            EXPECT_EQ(converted(converter, info.id, s, format, z.dstW, z.dstH, bottomUp),
                      exported(info.id, s, format, z.dstW, z.dstH, &logo, bottomUp))
                << describe(info.id, s, z) << " format " << format << (bottomUp ? " bottom-up" : "");
          }
        converter.set_overlay_enabled(false);
        EXPECT_EQ(converted(converter, info.id, s, KESTRIX_FORMAT_I420, z.dstW, z.dstH),
                  exported(info.id, s, KESTRIX_FORMAT_I420, z.dstW, z.dstH, nullptr))
            << describe(info.id, s, z) << " without the logo";
      }
}

// The front ends' default is the area when the frame shrinks (in either
// direction) or keeps its size, the true cubic when it grows.
TEST(Converter, TheDefaultIsTheAreaOrTheTrueCubic) {
  struct Case {
    Sizes z;
    Scaler runs;
  } cases[] = {{{20, 14, 20, 14}, Scaler::kArea},      {{20, 14, 40, 28}, Scaler::kTrueCubic},
               {{20, 14, 20, 28}, Scaler::kTrueCubic}, {{20, 14, 10, 14}, Scaler::kArea},
               {{20, 14, 40, 8}, Scaler::kArea},       {{40, 28, 20, 14}, Scaler::kArea}};
  std::mt19937 rng(9);
  kestrix::Converter converter(1);
  for (const Case& c : cases) {
    EXPECT_EQ(kestrix::resolve_scaler(Scaler::kAreaOrCubic, c.z.srcW, c.z.srcH, c.z.dstW, c.z.dstH), c.runs);
    const Source s = random_source(rng, c.z.srcW, c.z.srcH, 4);
    EXPECT_EQ(converted(converter, Scaler::kAreaOrCubic, s, KESTRIX_FORMAT_I420, c.z.dstW, c.z.dstH),
              exported(c.runs, s, KESTRIX_FORMAT_I420, c.z.dstW, c.z.dstH, nullptr))
        << describe(c.runs, s, c.z);
  }
}

// Two converters of different sizes, alternating: each makes its buffers once.
TEST(Converter, AlternatingSizesRebuildNothing) {
  std::mt19937 rng(3);
  const Source a = random_source(rng, 64, 36, 4);
  const Source b = random_source(rng, 30, 20, 3);
  const Bytes wantA = exported(Scaler::kAreaOrCubic, a, KESTRIX_FORMAT_NV12, 32, 18, nullptr);
  const Bytes wantB = exported(Scaler::kAreaOrCubic, b, KESTRIX_FORMAT_I420, 60, 40, nullptr);
  kestrix::Converter first(2), second(2);
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(converted(first, Scaler::kAreaOrCubic, a, KESTRIX_FORMAT_NV12, 32, 18), wantA) << "frame " << i;
    EXPECT_EQ(converted(second, Scaler::kAreaOrCubic, b, KESTRIX_FORMAT_I420, 60, 40), wantB) << "frame " << i;
  }
  EXPECT_EQ(first.bufferBuilds(), 1);
  EXPECT_EQ(second.bufferBuilds(), 1);
  EXPECT_TRUE(first.ownsDevice());
  EXPECT_EQ(first.workerThreads(), 2);
}

// A frame of the previous sizes with another stride or pixel size gets fresh
// buffers and the bytes of the same call made alone; the same layout again
// keeps them.
TEST(Converter, AnotherLayoutAtTheSameSizesGivesItsOwnBytes) {
  std::mt19937 rng(11);
  const Source packed = random_source(rng, 24, 16, 4);
  const Source padded = random_source(rng, 24, 16, 4, 12);
  const Source narrow = random_source(rng, 24, 16, 3);
  kestrix::Converter converter(2);
  for (Scaler scaler : {Scaler::kBicubic, Scaler::kBSpline, Scaler::kAreaOrCubic})
    for (const Source* s : {&packed, &padded, &packed, &narrow, &narrow, &padded}) {
      const Sizes z{24, 16, 48, 32};
      EXPECT_EQ(converted(converter, scaler, *s, KESTRIX_FORMAT_I420, 48, 32),
                exported(scaler, *s, KESTRIX_FORMAT_I420, 48, 32, nullptr))
          << describe(scaler, *s, z) << " stride " << s->stride;
    }
}

// Kept as the exports keep it, the array of a first frame with room serves
// later packed frames of the same sizes, which then give the bytes of the
// roomy call: the right edge of rows with room, at no copy and no rebuild.
TEST(Converter, AWiderArrayKeptServesNarrowerRows) {
  std::mt19937 rng(13);
  const Source packed = random_source(rng, 24, 16, 4);
  Source roomy = packed;
  roomy.stride = (24 + 2) * 4;
  roomy.bytes.assign(static_cast<std::size_t>(roomy.stride) * 16, 0);
  for (int y = 0; y < 16; ++y)
    std::copy_n(&packed.bytes[static_cast<std::size_t>(y * packed.stride)], packed.stride,
                &roomy.bytes[static_cast<std::size_t>(y * roomy.stride)]);
  for (Scaler scaler : {Scaler::kSpecified, Scaler::kAreaOrCubic, Scaler::kArea}) {
    const Bytes want = exported(scaler, roomy, KESTRIX_FORMAT_I420, 48, 32, nullptr);
    kestrix::Converter converter(2, kestrix::Converter::StrideChange::kKeepWiderArray);
    EXPECT_EQ(converted(converter, scaler, roomy, KESTRIX_FORMAT_I420, 48, 32), want);
    for (int i = 0; i < 3; ++i)
      EXPECT_EQ(converted(converter, scaler, packed, KESTRIX_FORMAT_I420, 48, 32), want)
          << kestrix::scaler_name(scaler);
    EXPECT_EQ(converter.bufferBuilds(), 1);
    // Rows wider than the array get one of their own.
    const Source wide = random_source(rng, 24, 16, 4, 40);
    EXPECT_EQ(converted(converter, scaler, wide, KESTRIX_FORMAT_I420, 48, 32),
              exported(scaler, wide, KESTRIX_FORMAT_I420, 48, 32, nullptr));
    EXPECT_EQ(converter.bufferBuilds(), 2);
  }
  // The exports' bicubic reads past packed rows: the kept array is what
  // makes the packed frames' right edge that of the roomy one.
  EXPECT_NE(exported(Scaler::kSpecified, packed, KESTRIX_FORMAT_I420, 48, 32, nullptr),
            exported(Scaler::kSpecified, roomy, KESTRIX_FORMAT_I420, 48, 32, nullptr));
}

// Converters in threads, each with its own sizes, scaler and logo, and the
// exports in another: everyone gets the frame they would get alone.
TEST(Converter, ConvertersInThreadsGetTheirOwnFrames) {
  struct Stream {
    Sizes z;
    int bpp;
    Scaler scaler;
    int format;
    Source source;
    Logo logo;
    Bytes want;
    bool equal = true;
  };
  std::mt19937 rng(17);
  std::vector<Stream> streams = {
      {{64, 48, 32, 24}, 4, Scaler::kAreaOrCubic, KESTRIX_FORMAT_NV12, {}, {}, {}},
      {{40, 30, 80, 60}, 4, Scaler::kAreaOrCubic, KESTRIX_FORMAT_I420, {}, {}, {}},
      {{33, 21, 50, 30}, 4, Scaler::kBSpline, KESTRIX_FORMAT_I420, {}, {}, {}},
      {{50, 30, 50, 30}, 3, Scaler::kSpecified, KESTRIX_FORMAT_NV12, {}, {}, {}},
  };
  for (Stream& s : streams) {
    s.source = random_source(rng, s.z.srcW, s.z.srcH, s.bpp);
    s.logo = random_logo(rng, 6, 4);
    s.want = exported(s.scaler, s.source, s.format, s.z.dstW, s.z.dstH, &s.logo);
  }
  const Source exportsSource = random_source(rng, 20, 12, 4);
  const Bytes exportsWant = exported(Scaler::kSpecified, exportsSource, KESTRIX_FORMAT_I420, 40, 24, nullptr);
  bool exportsEqual = true;

  std::vector<std::thread> threads;
  for (Stream& s : streams) {
    threads.emplace_back([&s] {
      kestrix::Converter converter(2);
      s.equal = converter.set_overlay(s.logo.pixels.data(), s.logo.w, s.logo.h, s.logo.w * 4);
      converter.set_overlay_enabled(true);
      for (int i = 0; i < 12 && s.equal; ++i) {
        Bytes dst(frame_bytes(s.z.dstW, s.z.dstH));
        s.equal = converter.convert(s.scaler, s.bpp == 4, s.format, s.source.bytes.data(), s.z.srcW, s.z.srcH,
                                    s.source.stride, dst.data(), s.z.dstW, s.z.dstH) &&
                  dst == s.want;
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 12 && exportsEqual; ++i) {
      Bytes dst(frame_bytes(40, 24));
      exportsEqual = cu_processing(1, KESTRIX_FORMAT_I420, exportsSource.bytes.data(), 20, 12, exportsSource.stride,
                                   dst.data(), 40, 24, 0) == 1 &&
                     dst == exportsWant;
    }
  });
  for (std::thread& t : threads) t.join();
  for (const Stream& s : streams) EXPECT_TRUE(s.equal) << describe(s.scaler, s.source, s.z);
  EXPECT_TRUE(exportsEqual);
  cu_cleanup();
}

// On a device it shares with the exports (here the test device), a converter
// takes turns with them, and a cu_cleanup that resets the device under its
// buffers costs it a rebuild, not its frame or its logo.
TEST(Converter, OnASharedDeviceSurvivesTheExportsCleanUp) {
  kestrix::testing::ScopedTestDevice device;
  std::mt19937 rng(23);
  const Source s = random_source(rng, 30, 20, 4);
  const Logo logo = random_logo(rng, 8, 6);
  const Bytes want = exported(Scaler::kAreaOrCubic, s, KESTRIX_FORMAT_I420, 60, 40, &logo);
  kestrix::Converter converter;
  ASSERT_TRUE(converter.set_overlay(logo.pixels.data(), logo.w, logo.h, logo.w * 4));
  converter.set_overlay_enabled(true);
  EXPECT_FALSE(converter.ownsDevice());
  EXPECT_EQ(converter.workerThreads(), 0);
  EXPECT_EQ(converted(converter, Scaler::kAreaOrCubic, s, KESTRIX_FORMAT_I420, 60, 40), want);
  cu_cleanup();
  EXPECT_EQ(converted(converter, Scaler::kAreaOrCubic, s, KESTRIX_FORMAT_I420, 60, 40), want);
  EXPECT_EQ(converter.bufferBuilds(), 2);
}

// Arguments the exports refuse, the converter refuses, and converts after.
TEST(Converter, RefusesWhatProcessFrameRefuses) {
  kestrix::Converter converter(1);
  const Bytes source(64, 7);
  Bytes dst(frame_bytes(8, 8));
  EXPECT_FALSE(converter.convert(Scaler::kAreaOrCubic, 1, KESTRIX_FORMAT_I420, nullptr, 4, 4, 16, dst.data(), 8, 8));
  EXPECT_FALSE(
      converter.convert(Scaler::kAreaOrCubic, 1, KESTRIX_FORMAT_I420, source.data(), 4, 4, 15, dst.data(), 8, 8));
  EXPECT_FALSE(converter.convert(Scaler::kBSpline, 1, KESTRIX_FORMAT_I420, source.data(), 4, 4, 12, dst.data(), 8, 8));
  EXPECT_FALSE(
      converter.convert(Scaler::kAreaOrCubic, 1, KESTRIX_FORMAT_I420, source.data(), 4, INT_MIN, 16, dst.data(), 8, 8));
  EXPECT_FALSE(
      converter.convert(Scaler::kAreaOrCubic, 1, KESTRIX_FORMAT_I420, source.data(), 4, 4, 16, dst.data(), 8, 0));
  EXPECT_FALSE(converter.set_overlay(source.data(), 4, 4, 8));
  std::mt19937 rng(2);
  const Source s = random_source(rng, 4, 4, 4);
  EXPECT_EQ(converted(converter, Scaler::kAreaOrCubic, s, KESTRIX_FORMAT_I420, 8, 8),
            exported(Scaler::kAreaOrCubic, s, KESTRIX_FORMAT_I420, 8, 8, nullptr));
}

}  // namespace
