// The skeleton of every scaler family's plan: tables built aside and swapped
// in whole (BuiltAside), and the extent of their taps, which the fused frame
// pass reads through ScalerBands (ScalerPlan).
#pragma once

#include <utility>

#include "kestrix/runtime/cpu/fast/scaler_bands.h"

namespace kestrix::runtime::fast {

// `Key` is what the tables depend on (sizes, ratios as bits, the texture's
// shape). A rebuild for the key the tables were built for does nothing; any
// other builds a second set of tables, whose vectors keep their storage from
// earlier builds so a stream that alternates two geometries allocates
// nothing, and swaps it in only when it is complete. A build that fails part
// way, out of memory or out of the rows' range, leaves the tables as they
// were.
template <class Tables, class Key>
class BuiltAside {
 public:
  const Tables& current() const { return current_; }

  // `build(Tables&)` fills the tables for `key`, or returns false when the
  // rows do not cover it.
  template <class Build>
  bool rebuild(const Key& key, Build&& build) {
    if (built_ && key_ == key) return true;
    try {
      if (!build(staging_)) return false;
    } catch (...) {
      return false;
    }
    std::swap(current_, staging_);
    key_ = key;
    built_ = true;
    return true;
  }

 private:
  Tables current_;
  Tables staging_;
  Key key_{};
  bool built_ = false;
};

// What every scaler's tables hold besides their own: their size and the
// extent of their taps.
struct TableExtent {
  int columns = -1, rows = -1, bpp = 0;
  long readable = -1;  // loads stay below this many bytes of a source row
  long lastByte = 0;   // highest byte any tap reads
  long reach = 0;      // highest column any tap reads before folding
};

// A family's plan: `Tables` derives from TableExtent.
template <class Tables, class Key>
class ScalerPlan : public ScalerBands {
 public:
  long last_byte() const final { return tables().lastByte; }
  long reach() const final { return tables().reach; }
  int pixel_bytes() const final { return tables().bpp; }

 protected:
  // No destructor of its own (ScalerBands' is protected): a declared one
  // would take away the moves that the device's reset frees the tables by.
  const Tables& tables() const { return tables_.current(); }

  // Tables for `key`: the extent started afresh for these sizes, then
  // `build(Tables&)` fills the rest or returns false.
  template <class Build>
  bool rebuild(const Key& key, long readable, int columns, int rows, int bpp, Build&& build) {
    return tables_.rebuild(key, [&](Tables& t) {
      static_cast<TableExtent&>(t) = TableExtent{columns, rows, bpp, readable, 0, 0};
      return build(t);
    });
  }

 private:
  BuiltAside<Tables, Key> tables_;
};

}  // namespace kestrix::runtime::fast
