#include "kestrix/runtime/device_records.h"

namespace kestrix::runtime {

ModuleHandle DeviceCore::registerFatBinary(const ModuleImage* image) {
  std::lock_guard<std::mutex> lock(mutex_);
  return modules_.addModule(image);
}

void DeviceCore::registerFunction(ModuleHandle module, const KernelEntry* entry) {
  std::lock_guard<std::mutex> lock(mutex_);
  modules_.addFunction(module, entry, entry != nullptr && entry->name != nullptr && runnable(*entry));
}

void DeviceCore::registerTexture(ModuleHandle module, const TextureReference* tex, const char* name, int, bool,
                                 bool) {
  std::lock_guard<std::mutex> lock(mutex_);
  modules_.addTexture(module, tex, name);
}

void DeviceCore::registerVar(ModuleHandle module, const VariableEntry* var) {
  std::lock_guard<std::mutex> lock(mutex_);
  modules_.addVariable(module, var);
}

void DeviceCore::unregisterFatBinary(ModuleHandle module) {
  std::lock_guard<std::mutex> lock(mutex_);
  modules_.removeModule(module);
}

const KernelEntry* DeviceCore::findFunction(const char* name) {
  std::lock_guard<std::mutex> lock(mutex_);
  return modules_.find(name);
}

bool DeviceCore::track_allocation(const void* p, std::size_t size) {
  try {
    allocations_.emplace(static_cast<const unsigned char*>(p), size);
  } catch (...) {  // no memory for the record
    return false;
  }
  return true;
}

bool DeviceCore::track_array(const Array* array) {
  try {
    arrays_.insert(array);
  } catch (...) {
    return false;
  }
  return true;
}

}  // namespace kestrix::runtime
