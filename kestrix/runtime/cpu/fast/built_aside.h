// A plan's tables, built aside and swapped in whole, for every family's plan.
#pragma once

#include <utility>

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

}  // namespace kestrix::runtime::fast
