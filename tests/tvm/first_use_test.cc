// What happens at the first use of a kind or host function in a process, and
// how often the host is asked. The executable interposes the runtime's
// TVMFFITypeKeyToIndex and TVMFFIGetTypeInfo with counting wrappers (the
// library's archive is linked into it, so its calls reach them) and forwards
// to the runtime. Each test body runs in a new process of this executable
// (a threadsafe death test re-executes it), where no cell is filled yet.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "fresh_process.h"
#include "host_values.h"
#include "tvm/ir/literal.h"
#include "tvm/ir/var.h"
#include "tvm/ir/type_index.h"

namespace first_use_test {
namespace {

// Guards the map below, since the wrappers can be entered from several threads at once.
std::mutex g_count_mutex;
// The map is a local static because the host is registered during static initialization of another
// source file, and lookups made then may arrive before a namespace-scope map would exist. Callers
// must hold g_count_mutex.
std::map<std::string, int>& KeyLookups() {
  static std::map<std::string, int> lookups;
  return lookups;
}
std::atomic<int> g_type_info_calls{0};

int LookupsOf(const std::string& key) {
  std::lock_guard<std::mutex> lock(g_count_mutex);
  // A key that was never looked up is inserted with a count of 0, so no separate test for absence
  // is needed.
  return KeyLookups()[key];
}

// RTLD_NEXT finds the next definition after the one in this executable, which is the runtime's.
// Calling the function by its plain name would enter the wrapper again without end.
template <class Fn>
Fn Next(const char* name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

}  // namespace

// Defined outside the unnamed namespace and with C linkage, because the symbol must be visible
// under the runtime's exact name for calls to land here.
extern "C" int TVMFFITypeKeyToIndex(const TVMFFIByteArray* type_key, int32_t* out_tindex) {
  using Fn = int (*)(const TVMFFIByteArray*, int32_t*);
  static Fn next = Next<Fn>("TVMFFITypeKeyToIndex");
  // The key comes with a length and need not end in a null byte, so both parts are used.
  std::string key(type_key->data, type_key->size);
  {
    // The lock covers just the increment. The sleep and the forwarded call run without it, so a
    // second thread can be counted while the first is still inside its lookup.
    std::lock_guard<std::mutex> lock(g_count_mutex);
    ++KeyLookups()[key];
  }
  // Keeps the first lookup of the contended kind open long enough for the
  // other thread to arrive while it runs.
  if (key == "ir.Call") std::this_thread::sleep_for(std::chrono::milliseconds(100));
  return next(type_key, out_tindex);
}

extern "C" const TVMFFITypeInfo* TVMFFIGetTypeInfo(int32_t type_index) {
  using Fn = const TVMFFITypeInfo* (*)(int32_t);
  static Fn next = Next<Fn>("TVMFFIGetTypeInfo");
  g_type_info_calls.fetch_add(1);
  return next(type_index);
}

namespace {

using tvm::ir::Kind;

using tvm_test::InFreshProcess;

TEST(FirstUse, ConcurrentFirstUseAsksTheHostOnce) {
  InFreshProcess([] {
  int before = LookupsOf("ir.Call");
  tvm_test::Any call = tvm_test::CallOf("prim.vscale", tvm_test::PrimType("int32"));
  // The expected index is read from an object the host made, so it does not depend on the value
  // the library caches.
  int32_t call_index = call.type_index();
  // Both threads are released together. With the lookup held open for 100 ms, the second arrives
  // before the first has finished and has to wait for its result instead of asking the host again.
  std::barrier start(2);
  int32_t seen[2] = {0, 0};
  bool is_call[2] = {false, false};
  auto use = [&](int i) {
    start.arrive_and_wait();
    // Each thread writes to its own array slot, and the slots are read after the joins, so they
    // need no lock.
    seen[i] = tvm::ir::type_index(Kind::Call);
    is_call[i] = tvm::ir::is_kind(call_index, Kind::Call);
  };
  std::thread a(use, 0), b(use, 1);
  a.join();
  b.join();
  EXPECT_EQ(LookupsOf("ir.Call") - before, 1);
  EXPECT_EQ(seen[0], call_index);
  EXPECT_EQ(seen[1], call_index);
  EXPECT_TRUE(is_call[0] && is_call[1]);
  (void)tvm::ir::type_index(Kind::Call);
  EXPECT_EQ(LookupsOf("ir.Call") - before, 1);
  });
}

TEST(FirstUse, TestsThatNeedNoHostCall) {
  InFreshProcess([] {
  tvm_test::Any early = tvm_test::Node("testhost.EarlyObject", {});
  (void)tvm::ir::type_index(Kind::Expr);
  (void)tvm::ir::type_index(Kind::IntImm);
  // The baselines are taken after the two kinds have been resolved above, so any later increase
  // comes from the tests themselves.
  int lookups_before = LookupsOf("ir.Expr") + LookupsOf("ir.IntImm");
  int info_before = g_type_info_calls.load();
  EXPECT_FALSE(tvm::ir::is_kind(kTVMFFIInt, Kind::IntImm));
  EXPECT_FALSE(tvm::ir::is_kind(kTVMFFINone, Kind::Expr));
  EXPECT_FALSE(tvm::ir::is_kind(kTVMFFISmallStr, Kind::StringImm));
  EXPECT_FALSE(tvm::ir::is_kind(early.type_index(), Kind::Expr));  // a smaller index
  EXPECT_TRUE(tvm::ir::is_kind(tvm::ir::type_index(Kind::Expr), Kind::Expr));
  EXPECT_EQ(g_type_info_calls.load(), info_before);
  EXPECT_EQ(LookupsOf("ir.Expr") + LookupsOf("ir.IntImm"), lookups_before);
  // Plain values never fill a cell.
  EXPECT_FALSE(tvm::ir::is_kind(kTVMFFIInt, Kind::TupleGetItem));
  // The absolute count can be used because nothing earlier in this new process asked for the kind.
  EXPECT_EQ(LookupsOf("ir.TupleGetItem"), 0);
  });
}

TEST(FirstUse, SubtypeTestAsksForTypeInformationOnlyWhenItMust) {
  InFreshProcess([] {
  tvm_test::Any derived = tvm_test::VarOfType("testhost.DerivedVar", tvm_test::PrimType("int32"));
  (void)tvm::ir::type_index(Kind::Var);
  int before = g_type_info_calls.load();
  // The derived index differs from that of Var, so equality cannot settle the question and the
  // ancestors have to be read, at the price of one call.
  EXPECT_TRUE(tvm::ir::is_kind(derived.type_index(), Kind::Var));
  EXPECT_EQ(g_type_info_calls.load(), before + 1);
  EXPECT_FALSE(tvm::ir::is_kind(derived.type_index(), Kind::IntImm));  // final: equality only
  EXPECT_EQ(g_type_info_calls.load(), before + 1);
  });
}

TEST(FirstUse, MissingTypeKeyIsARuntimeErrorAndLaterUsesRetry) {
  InFreshProcess([] {
  tvm_test::HideTypeKey("vura.Stmt", true);
  int before = LookupsOf("vura.Stmt");
  tvm_test::Any stmt = tvm_test::Evaluate(tvm_test::IntImm("int32", 0));
  // A failed lookup must not be remembered, so the second attempt asks the host again and fails in
  // the same way.
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_EQ(tvm_test::ErrorOf([&] { (void)tvm::ir::is_kind(stmt.type_index(), Kind::Stmt); }),
              "RuntimeError: Failed to get type index for type key: vura.Stmt");
    TVMFFIObjectHandle left_in_slot = nullptr;
    // Moves out whatever error the runtime still holds as raised. Null means that the library took
    // the error when it threw; one left behind could be mistaken for the cause of a later failure.
    TVMFFIErrorMoveFromRaised(&left_in_slot);
    EXPECT_EQ(left_in_slot, nullptr);
  }
  EXPECT_EQ(LookupsOf("vura.Stmt") - before, 2);
  tvm_test::HideTypeKey("vura.Stmt", false);
  EXPECT_TRUE(tvm::ir::is_kind(stmt.type_index(), Kind::Stmt));
  EXPECT_TRUE(tvm::ir::is_kind(stmt.type_index(), Kind::Stmt));
  // The two failures made 2 lookups. The first success adds the third and fills the cell, so the
  // second success adds none.
  EXPECT_EQ(LookupsOf("vura.Stmt") - before, 3);
  });
}

TEST(FirstUse, MissingKeyAtAllocationBuildsNothing) {
  InFreshProcess([] {
  tvm_test::HideTypeKey("ir.FloatImm", true);
  auto span = tvm_test::Span(1).as<tvm::ir::Span>();
  EXPECT_EQ(tvm_test::ErrorOf([&] {
              tvm::ir::FloatImm::from_dtype_with_span(tvm_ffi::DataType(kDLFloat, 32), span, 1.0);
            }),
            "RuntimeError: Failed to get type index for type key: ir.FloatImm");
  // The span was handed to a construction that failed. A count of 1 means that only this local
  // handle is left and no reference leaked.
  EXPECT_EQ(span.use_count(), 1u);
  tvm_test::HideTypeKey("ir.FloatImm", false);
  EXPECT_EQ(tvm::ir::FloatImm::new_("float32", 1.0)->value, 1.0);
  });
}

TEST(FirstUse, HostFunctionThatRaisesIsARuntimeErrorWithItsCause) {
  InFreshProcess([] {
  // The fault is never cleared, which is harmless because this process ends with the test body.
  tvm_test::SetGlobalFault("ir.TypeMissing", "ValueError", "broken");
  try {
    tvm::ir::Type::missing();
    ADD_FAILURE() << "no error";
  } catch (const tvm_ffi::Error& e) {
    EXPECT_EQ(e.kind() + ": " + e.message(), "RuntimeError: native missing-type constructor failed");
    // Must stop here when there is no cause, since the next line builds an error from that object.
    // The library's own message stays on the outside and the host's error is kept beneath it.
    ASSERT_TRUE(e.cause().defined());
    tvm_ffi::Error cause = tvm_ffi::Error::from_object(e.cause());
    EXPECT_EQ(cause.kind() + ": " + cause.message(), "ValueError: broken");
  }
  });
}

TEST(FirstUse, MissingHostFunctionIsARuntimeErrorUntilItIsRegistered) {
  InFreshProcess([] {
  // On failure this returns from the body alone; the process then exits with 1, and the parent
  // reports the test as failed.
  ASSERT_TRUE(tvm_test::RemoveGlobal("ir.TypeMissing"));
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_EQ(tvm_test::ErrorOf([] { tvm::ir::Var::with_optional_type_and_span("v", std::nullopt, std::nullopt); }),
              "RuntimeError: global function `ir.TypeMissing` is not registered");
  }
  tvm_test::ReinstallHostFunction("ir.TypeMissing");
  EXPECT_TRUE(tvm::ir::Type::missing().is_missing());
  });
}

}  // namespace
}  // namespace first_use_test
