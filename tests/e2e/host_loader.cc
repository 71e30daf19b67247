/*
 * Loads a shared library and calls its exports through the safe-call convention, turning each call
 * into an Outcome. Call flattens owned values into raw cells and passes them to CallCells, which
 * looks up the export, runs it and adopts the result or the raised error. Two process-wide hooks
 * sit around that step: the watcher runs before the entry and may leave a function to run last,
 * and the observer runs only after a success.
 */
#include "host_loader.h"

#include <dlfcn.h>

#include <cstdio>
#include <sstream>
#include <stdexcept>

namespace e2e {
namespace {

std::string_view View(const TVMFFIByteArray& a) { return {a.data, a.size}; }

// The cell lies 24 bytes into the object, so `error` must point to a real error object: kind() and
// message() are for failed calls.
const TVMFFIErrorCell& Cell(TVMFFIObject* error) {
  return *reinterpret_cast<const TVMFFIErrorCell*>(reinterpret_cast<char*>(error) + 24);
}

CallObserver observer = nullptr;
CallWatcher watcher = nullptr;

}  // namespace

std::string Outcome::kind() const { return std::string(View(Cell(error.get()).kind)); }
std::string Outcome::message() const { return std::string(View(Cell(error.get()).message)); }

LoadedLibrary::LoadedLibrary(const std::string& path)
    : handle_(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) {
  if (handle_ == nullptr) throw std::runtime_error(dlerror());
}

Outcome LoadedLibrary::Call(const std::string& name, const std::vector<ffi_host::Any>& args) const {
  std::vector<TVMFFIAny> cells;
  // The raw cells own nothing; `args` keeps the objects alive until the call returns.
  for (const ffi_host::Any& a : args) cells.push_back(a.raw());
  return CallCells(name, std::move(cells));
}

Outcome LoadedLibrary::CallCells(const std::string& name, std::vector<TVMFFIAny> cells) const {
  auto entry = reinterpret_cast<TVMFFISafeCallType>(dlsym(handle_, ("__tvm_ffi_" + name).c_str()));
  if (entry == nullptr) throw std::runtime_error("no export " + name);
  AfterCall after;
  if (watcher != nullptr) after = watcher(name, cells);
  Outcome out;
  TVMFFIAny result{};
  out.rc = entry(nullptr, cells.data(), static_cast<int32_t>(cells.size()), &result);
  // Adopted before rc is checked: an entry that fails without writing a result leaves the zeroed
  // cell here.
  out.result = ffi_host::Any::Adopt(result);
  if (out.rc != 0) {
    TVMFFIObjectHandle raised = nullptr;
    TVMFFIErrorMoveFromRaised(&raised);
    out.error = ffi_host::ObjPtr::Adopt(static_cast<TVMFFIObject*>(raised));
  } else {
    if (observer != nullptr) observer(name, cells, out.result);
  }
  if (after) after(out);
  return out;
}

void ObserveSuccessfulCalls(CallObserver f) { observer = f; }
void WatchCalls(CallWatcher f) { watcher = f; }

std::vector<std::string> DefinedDynamicSymbols(const std::string& path) {
  std::string command = "nm -D --defined-only '" + path + "'";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("cannot run nm");
  std::string text;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof(buf), pipe)) text.append(buf, n);
  if (pclose(pipe) != 0) throw std::runtime_error("nm failed on " + path);
  std::vector<std::string> names;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    // "<address> <kind> <name>"
    size_t last_space = line.rfind(' ');
    // The name is the last field, so "0000 T foo" gives "foo".
    if (last_space != std::string::npos) names.push_back(line.substr(last_space + 1));
  }
  return names;
}

}  // namespace e2e
