// What the fast paths' run-time dispatch chose on this CPU.
#pragma once

namespace kestrix::runtime::fast {

// Highway's name for the SIMD target every rows unit dispatches to here.
const char* dispatch_target();

// Whether that target has the scaler rows; without them the scalers run
// their bodies.
bool scaler_rows_available();

}  // namespace kestrix::runtime::fast
