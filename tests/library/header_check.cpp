// The C check again as C++: and a host's own class named videoScale, or its
// own namespace kestrix, must not clash with anything the header declares.
class videoScale {
 public:
  int frames;
};
namespace kestrix {
struct Scaler {
  int kind;
};
}  // namespace kestrix

#include "header_check.c"
