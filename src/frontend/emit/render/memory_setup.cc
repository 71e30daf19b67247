// The memory sections of a kernel's prepare function: one CTA shared block
// with every shared backing placed in order, tensor-memory and warp-private
// backings, one runtime buffer per planned buffer, and the list
// `persistent_buffers` through which generated code reaches buffer s as
// "buffers.buffers[s]".
#include <algorithm>
#include <variant>

#include "ffi/error.h"
#include "frontend/analyze/kernel/frontend.h"
#include "frontend/analyze/base/util.h"
#include "frontend/decode/decoded.h"
#include "frontend/emit/core/buffer_access.h"
#include "frontend/emit/render/kernel_setup.h"
#include "frontend/emit/tma/raw_tma.h"
#include "frontend/tables.h"
#include "frontend/quote.h"
#include "support/bounds.h"

namespace frontend::emit {

namespace {

using analyze::BackingPlan;
using analyze::BufferPlan;
using analyze::MemorySpace;

// Name of the generated local that `shared_block` declares and `shared_buffer` clones; both must
// spell it the same way for the generated Rust to resolve.
constexpr std::string_view kSharedBacking = "talvex_cta_shared_backing";
constexpr std::string_view kAllocationError = ".map_err(|error| PyValueError::new_err(error.to_string()))?";

// For contradictions within the plan or the emitter's own tables, which throw. A kernel that is
// merely beyond what can be emitted is returned as `Failure::unsupported` instead.
[[noreturn]] void broken_invariant(const std::string& what) { throw tvm_ffi::Error("RuntimeError", "kernel rendering: " + what); }

// A warp-private runtime buffer: (backing position, byte offset, byte length).
struct PrivateDescriptor {
  // Index into the owning kind's `backings`, not into the memory plan. If plan backings 1 and 3
  // are the local ones, plan backing 3 has position 1, and generated code reads it as
  // `local_backings[1]`.
  size_t position;
  int64_t offset;
  int64_t length;
};

// Where one private storage kind ("local" or "register") keeps its tables.
struct PrivateKind {
  // Names the generated locals as it stands and the static tables in upper case, so both table
  // functions derive matching names from it.
  std::string_view prefix;
  std::string_view accessor;     // of `physical`
  std::string_view constructor;  // of its runtime buffers
  std::vector<size_t> backings;  // backing indices, in backing order
  std::vector<PrivateDescriptor> descriptors;
};

// How one slot of `persistent_buffers` is filled: either by a single generated expression, or by
// an entry of a private kind's buffer vector.
struct Initializer {
  // Points at `local` or `registers` inside the `MemoryLayout`, so that object must stay in place
  // until `persistent_buffers` has run. The address also serves as the identity of the kind when
  // runs are joined.
  const PrivateKind* kind = nullptr;  // none: one expression
  std::string expression;
  size_t descriptor = 0;
};

// Working state that the steps of `memory_setup` hand to each other: placement fills the offsets
// and backing lists, `runtime_buffers` reads them and adds descriptors and initializers, and the
// last steps turn those into text.
struct MemoryLayout {
  int64_t descriptor_bits = support::bounds::kSharedDescriptorBits;
  std::vector<std::pair<size_t, int64_t>> shared_offsets;  // (backing index, byte offset)
  // The names cross over here: `kLocalScalar` memory is collected under `local`, while `kLocal`
  // memory goes to `registers`.
  PrivateKind local{"local", "local", "runtime_buffer_local", {}, {}};
  PrivateKind registers{"register", "registers", "runtime_buffer_register", {}, {}};
  std::vector<std::pair<uint64_t, Initializer>> initializers;  // by storage index
};

std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  return out;
}

std::string or_none(const std::optional<int64_t>& value) {
  return value ? std::to_string(*value) : std::string("None");
}

int64_t shared_offset(const MemoryLayout& layout, size_t backing) {
  for (const auto& [index, offset] : layout.shared_offsets) {
    if (index == backing) return offset;
  }
  broken_invariant("shared backing " + std::to_string(backing) + " was not placed");
}

// Has to run before `shared_block`, which checks against `descriptor_bits`, and before
// `implicit_tmem`, which prints `tmem_columns`. Only an exact "sm_107a" selects the wide values;
// an absent architecture takes the ordinary ones.
Done architecture(const Emitter& e, MemoryLayout& layout, KernelSetup& setup) {
  Result<std::optional<std::string>> arch = analyze::cuda_arch(e.prim_func);
  if (!arch.ok()) return std::move(arch).failure();
  const bool wide = arch.value() && *arch.value() == "sm_107a";
  layout.descriptor_bits = wide ? support::bounds::kWideSharedDescriptorBits : support::bounds::kSharedDescriptorBits;
  setup.tmem_columns = wide ? 576 : 512;
  return done();
}

// The decimal text of a shared-memory span summed in 128 bits.
std::string shared_span_text(__int128 span) {
  // Built by hand because `std::to_string` has no 128-bit overload. Digits come out lowest first
  // and are inserted at the front; the do-while makes zero print as "0". The span must not be
  // negative.
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(span % 10)));
    span /= 10;
  } while (span != 0);
  return digits;
}

Done shared_block(const Emitter& e, MemoryLayout& layout, KernelSetup& setup) {
  // Summed in 128 bits: capacities near the 64-bit limit cannot wrap the
  // total below the address space.
  __int128 total = 0;
  for (const BackingPlan& backing : e.memory_plan->backings) {
    if (backing.space != MemorySpace::kShared) continue;
    // Every shared backing starts on at least a 16-byte boundary, even when the plan asks for less
    // or names no alignment. The floor also keeps the division below away from zero.
    const int64_t alignment = std::max<int64_t>(backing.alignment.value_or(1), 16);
    // Rounds the running total up to the alignment. With 20 bytes already placed and an alignment
    // of 64, (20 + 63) / 64 * 64 gives offset 64; a capacity of 8 then brings the total to 72.
    const __int128 offset = (total + alignment - 1) / alignment * alignment;
    // The narrowing comes before the range check, but a span that is too large returns a failure
    // below, before any recorded offset is read.
    layout.shared_offsets.emplace_back(backing.index, static_cast<int64_t>(offset));
    // A backing without a known capacity adds nothing to the total, yet it still gets an offset,
    // so `shared_offset` can find it.
    total = offset + backing.capacity_bytes.value_or(0);
  }
  // A span of exactly two to the power of `descriptor_bits` is accepted, since its last byte still
  // has an address that fits in that many bits.
  if (total > (int64_t{1} << layout.descriptor_bits)) {
    return Failure::unsupported("kernel:" + e.plan.name + ":shared-memory virtual address span " +
                                shared_span_text(total) + " exceeds the " + std::to_string(layout.descriptor_bits) +
                                "-bit descriptor address space");
  }
  const int64_t bytes = static_cast<int64_t>(total);
  // `runtime_buffers` passes this total to each shared view as the block size, so it must be final
  // before any view is rendered.
  setup.shared_backing_bytes = bytes;
  if (bytes != 0) {
    setup.lines.push_back("        let " + std::string(kSharedBacking) +
                          " = Arc::new(allocate_cta_shared(&physical, topology, " + std::to_string(bytes) + ")" +
                          std::string(kAllocationError) + ");");
  }
  return done();
}

// Tensor-memory backings are allocated right here, one statement each. The private kinds are only
// listed, because their allocation is a generated loop over a static table.
void backings_by_space(const Emitter& e, MemoryLayout& layout, KernelSetup& setup) {
  for (const BackingPlan& backing : e.memory_plan->backings) {
    switch (backing.space) {
      case MemorySpace::kLocalScalar:
        layout.local.backings.push_back(backing.index);
        break;
      case MemorySpace::kLocal:
        layout.registers.backings.push_back(backing.index);
        break;
      case MemorySpace::kTmem: {
        auto text = [](const std::optional<uint64_t>& v) { return v ? std::to_string(*v) : std::string("None"); };
        setup.lines.push_back("        let " + backing.name + " = Arc::new(allocate_cta_tmem(physical, topology, " +
                              text(backing.tmem_lanes) + ", " + text(backing.tmem_columns) + ")" +
                              std::string(kAllocationError) + ");");
        break;
      }
      // Shared backings already lie inside the one CTA block, and global buffers are extracted
      // from the host's inputs, so neither needs an allocation here.
      case MemorySpace::kGlobal:
      case MemorySpace::kShared:
        break;
    }
  }
}

// Emits a static table of byte lengths and a loop that allocates one backing per entry. The table
// follows the order of `kind.backings`, which is what makes `PrivateDescriptor::position` a valid
// index into the generated vector. For kernel 0 with local capacities 64 and 128,
// `KERNEL_0_LOCAL_BACKING_BYTE_LENGTHS` holds `64_usize, 128_usize`. The kernel index keeps the
// tables of several kernels apart.
void private_backing_table(const Emitter& e, const PrivateKind& kind, KernelSetup& setup) {
  if (kind.backings.empty()) return;
  const std::string table =
      "KERNEL_" + std::to_string(e.kernel_index) + "_" + upper(kind.prefix) + "_BACKING_BYTE_LENGTHS";
  std::string lengths;
  for (size_t index : kind.backings) {
    const std::optional<int64_t>& capacity = e.memory_plan->backings[index].capacity_bytes;
    if (!capacity) broken_invariant("private backing " + std::to_string(index) + " has no capacity");
    lengths += (lengths.empty() ? "" : ", ") + std::to_string(*capacity) + "_usize";
  }
  setup.statics.push_back("static " + table + ": &[usize] = &[" + lengths + "];");
  const std::string prefix(kind.prefix);
  setup.lines.push_back("        let mut " + prefix + "_backings =\n            Vec::with_capacity(" + table +
                        ".len());\n        for &byte_len in " + table + " {\n            " + prefix +
                        "_backings.push(\n                allocate_warp_private(physical." + std::string(kind.accessor) +
                        "(), topology, byte_len)\n                .map(Arc::new)\n                "
                        ".map_err(|error| PyValueError::new_err(error.to_string()))?,\n            );\n        }");
}

void implicit_tmem(const Emitter& e, KernelSetup& setup) {
  if (!e.plan.requires_implicit_tmem) return;
  const std::string columns = std::to_string(setup.tmem_columns);
  setup.lines.push_back("        let implicit_tmem_allocations = Arc::new(allocate_cta_tmem(physical, topology, 128, " +
                        columns + ")" + std::string(kAllocationError) + ");");
  // The arguments follow the order used for planned tensor-memory buffers in `runtime_buffers`:
  // lanes, columns, element offset and element bytes. This view therefore starts at element 0 and
  // spans the whole allocation in 4-byte elements.
  setup.lines.push_back("        let implicit_tmem = runtime_buffer_tmem(");
  setup.lines.push_back("            implicit_tmem_allocations, 128, " + columns + ", 0, 4,");
  setup.lines.push_back("        );");
}

// The shape of a global buffer as generated expressions, one per axis.
std::vector<std::string> shape_texts(const Emitter& e, size_t position, const BufferCode& code) {
  std::vector<std::string> texts;
  for (size_t j = 0; j < code.shape.size(); ++j) {
    if (const int64_t* value = std::get_if<int64_t>(&code.shape[j])) {
      texts.push_back(std::to_string(*value));
      continue;
    }
    const tvm::ir::PrimExpr& expr = std::get<tvm::ir::PrimExpr>(code.shape[j]);
    // An axis that is a plain variable reuses the code already bound for it, and a missing code is
    // a broken plan. Any other expression is reached by a local named after the buffer's position
    // and the axis.
    if (std::optional<tvm::ir::Var> var = analyze::as_var(expr)) {
      auto shape = std::find_if(e.shape_var_codes.begin(), e.shape_var_codes.end(),
                                [&](const ShapeVarCode& c) { return analyze::same(c.var, *var); });
      if (shape == e.shape_var_codes.end()) broken_invariant("shape variable without a code");
      texts.push_back(shape->code);
    } else {
      // `position` must be the index in `e.buffer_codes`, as the name is built from it: axis 1 of
      // buffer 2 reads `derived_shape_2_1`.
      texts.push_back("derived_shape_" + std::to_string(position) + "_" + std::to_string(j));
    }
  }
  return texts;
}

// Renders the extraction of a buffer that is itself a kernel parameter. Offsets and lengths are
// converted from elements to bytes: 4-byte elements with a static offset of 2 and a span of 1000
// give a start of 8 and `Some(4000_usize)`. Without a physical span the length is `None`.
std::string global_parameter_buffer(const BufferCode& code, const BufferPlan& plan,
                                    const std::vector<std::string>& shape) {
  const analyze::LayoutInfo& l = plan.layout;
  const std::string length =
      l.physical_span ? "Some(" + std::to_string(l.element_bytes * *l.physical_span) + "_usize)" : "None";
  std::string shape_list;
  for (const std::string& text : shape) shape_list += (shape_list.empty() ? "" : ", ") + text;
  return "        let " + code.code + " = runtime_buffer_global(extract_buffer(\n            inputs,\n            " +
         rust_string_literal(code.binding.value_or("")) + ",\n            " + rust_string_literal(l.dtype) +
         ",\n            " + std::to_string(l.element_bytes) + ",\n            &[" + shape_list + "],\n            " +
         std::to_string(l.element_bytes * l.static_elem_offset) + ",\n            " + length +
         ",\n            physical.global(),\n            allocation_ids,\n        )?);";
}

// Renders a global view that is no parameter but lies over a parameter's memory. It is found
// through the parameter that owns the backing, so a backing without one is refused as unsupported.
Result<std::string> global_alias_buffer(const Emitter& e, const BufferCode& code, const BufferPlan& plan,
                                        const std::vector<std::string>& shape) {
  const BackingPlan& backing = e.memory_plan->backings[*plan.backing];
  if (!backing.parameter_name) {
    return Failure::unsupported("buffer:" + plan.name + ":global alias has no parameter owner");
  }
  // With several kernels the owner is qualified by the kernel index, so equal parameter names stay
  // distinct: parameter `x` of kernel 1 is looked up as "k1:x", while a lone kernel uses plain
  // "x".
  const std::string owner = e.kernel_count == 1 ? *backing.parameter_name
                                                : "k" + std::to_string(e.kernel_index) + ":" + *backing.parameter_name;
  const analyze::LayoutInfo& l = plan.layout;
  std::string start = std::to_string(l.element_bytes * l.static_elem_offset);
  std::string length;
  // When part of the offset is known only at run time, the view's static start says too little, so
  // the buffer covers the backing from byte 0 over its full capacity.
  if (l.runtime_elem_offset || l.runtime_m_base) {
    start = "0";
    length = backing.capacity_bytes ? "Some(" + std::to_string(*backing.capacity_bytes) + "_usize)" : "None";
  } else if (l.physical_span) {
    length = "Some(" + std::to_string(l.element_bytes * *l.physical_span) + "_usize)";
  } else {
    // Without a span the byte length is computed by the generated code, one checked multiplication
    // per axis. Shape `n, 8` with 4-byte elements multiplies 4 by `n`, then by 8, and either
    // overflow raises an error naming the buffer. A buffer with no axes keeps the size of one
    // element.
    const std::string overflow = rust_string_literal("buffer '" + plan.name + "' byte length overflow");
    std::string product = std::to_string(l.element_bytes) + "_usize";
    for (const std::string& text : shape) {
      product = "(" + product + ").checked_mul(" + text + ").ok_or_else(|| PyValueError::new_err(" + overflow + "))?";
    }
    length = "Some(" + product + ")";
  }
  return "        let " + code.code + " = runtime_buffer_global(extract_buffer_alias(\n            inputs,\n            " +
         rust_string_literal(owner) + ",\n            " + start + ",\n            " + length +
         ",\n            physical.global(),\n            allocation_ids,\n        )?);";
}

// Places a view inside the CTA block at its backing's offset plus its own static offset. The order
// of the cases matters: a runtime element offset is tested first and wins over a runtime base,
// which in turn wins over explicit strides.
Result<std::string> shared_buffer(const Emitter& e, const MemoryLayout& layout, const BufferCode& code,
                                  const BufferPlan& plan, const tvm::vura::BufferVar& buffer, int64_t block_bytes) {
  const BackingPlan& backing = e.memory_plan->backings[*plan.backing];
  const analyze::LayoutInfo& l = plan.layout;
  const int64_t base = shared_offset(layout, backing.index);
  int64_t offset = base + l.element_bytes * l.static_elem_offset;
  std::string length;
  // The element offset is unknown until the kernel runs, so the view opens at the start of its
  // backing and takes the whole capacity.
  if (l.runtime_elem_offset) {
    offset = base;
    length = or_none(backing.capacity_bytes);
  } else if (!l.runtime_m_base && !l.explicit_strides) {
    length = l.physical_span ? std::to_string(l.element_bytes * *l.physical_span) : "None";
  } else if (!l.runtime_m_base) {
    // A strided view may reach anywhere after its start, so it gets the rest of the backing. A
    // capacity of 256 with a static offset of 8 four-byte elements leaves 224 bytes.
    length = backing.capacity_bytes
                 ? std::to_string(*backing.capacity_bytes - l.element_bytes * l.static_elem_offset)
                 : "None";
  } else {
    // The start stays static here; only the length depends on the view this one was declared over,
    // and finding that parent can fail.
    Result<int64_t> view = dynamic_layout_view_byte_len(e, buffer);
    if (!view.ok()) return std::move(view).failure();
    length = std::to_string(view.value());
  }
  const std::string at = std::to_string(offset);
  return "        let " + code.code + " = runtime_buffer_shared(\n            " + std::string(kSharedBacking) +
         ".clone(),\n            " + at + ",\n            " + length + ",\n            " +
         std::to_string(block_bytes) + ",\n            " + at + ",\n        );";
}

// Translates a memory-plan backing index into its position in one kind's list, which
// `backings_by_space` must have filled beforehand.
size_t position_in(const std::vector<size_t>& list, size_t backing) {
  auto it = std::find(list.begin(), list.end(), backing);
  if (it == list.end()) broken_invariant("private backing " + std::to_string(backing) + " is not listed");
  return static_cast<size_t>(it - list.begin());
}

// Renders each planned buffer and records how its storage slot is to be filled. Global, shared and
// tensor-memory buffers get a statement of their own at once, while private ones only add a
// descriptor for a table written later.
Done runtime_buffers(const Emitter& e, MemoryLayout& layout, KernelSetup& setup) {
  for (size_t i = 0; i < e.buffer_codes.size(); ++i) {
    const auto& [buffer, code] = e.buffer_codes[i];
    const BufferPlan& plan = e.memory_plan->buffers[code.plan_index];
    // Buffers reached through a data pointer own no storage index, so they take no slot in
    // `persistent_buffers`.
    if (plan.data_pointer) continue;
    if (!code.storage_index) broken_invariant("buffer " + plan.name + " has neither storage nor data pointer");
    if (!plan.backing) broken_invariant("buffer " + plan.name + " has no backing");
    const uint64_t storage = *code.storage_index;
    const analyze::LayoutInfo& l = plan.layout;
    switch (plan.space) {
      case MemorySpace::kGlobal: {
        std::vector<std::string> shape = shape_texts(e, i, code);
        if (plan.parameter) {
          setup.lines.push_back(global_parameter_buffer(code, plan, shape));
        } else {
          Result<std::string> alias = global_alias_buffer(e, code, plan, shape);
          if (!alias.ok()) return std::move(alias).failure();
          setup.lines.push_back(std::move(alias).value());
        }
        layout.initializers.emplace_back(storage, Initializer{nullptr, code.code, 0});
        break;
      }
      case MemorySpace::kShared: {
        Result<std::string> shared = shared_buffer(e, layout, code, plan, buffer, setup.shared_backing_bytes);
        if (!shared.ok()) return std::move(shared).failure();
        setup.lines.push_back(std::move(shared).value());
        layout.initializers.emplace_back(storage, Initializer{nullptr, code.code, 0});
        break;
      }
      case MemorySpace::kLocalScalar:
      case MemorySpace::kLocal: {
        // Must be a reference into `layout`, because its address is kept in the initializer; a
        // copy would lose the descriptors and leave that pointer dangling.
        PrivateKind& kind = plan.space == MemorySpace::kLocalScalar ? layout.local : layout.registers;
        if (!l.physical_span) broken_invariant("private buffer " + plan.name + " has no span");
        kind.descriptors.push_back(PrivateDescriptor{position_in(kind.backings, *plan.backing),
                                                     l.element_bytes * l.static_elem_offset,
                                                     l.element_bytes * *l.physical_span});
        // The descriptor was pushed just above, so its index is the size less one.
        layout.initializers.emplace_back(storage, Initializer{&kind, "", kind.descriptors.size() - 1});
        break;
      }
      case MemorySpace::kTmem: {
        const BackingPlan& backing = e.memory_plan->backings[*plan.backing];
        // Unlike the other spaces, the offset is passed in elements, with the element size beside
        // it, rather than multiplied out to bytes.
        setup.lines.push_back("        let " + code.code + " = runtime_buffer_tmem(\n            " + backing.name +
                              ".clone(),\n            " + or_none(l.tmem_lane_span) + ",\n            " +
                              or_none(l.tmem_column_span) + ",\n            " + std::to_string(l.static_elem_offset) +
                              ",\n            " + std::to_string(l.element_bytes) + ",\n        );");
        layout.initializers.emplace_back(storage, Initializer{nullptr, code.code, 0});
        break;
      }
    }
  }
  return done();
}

// Writes one (position, byte offset, byte length) row per descriptor, in the order in which
// initializers count them, so row k becomes `<prefix>_buffers[k]`. A view of 64 bytes at offset 16
// in the second backing reads `(1_usize, 16_usize, 64_usize)`. The generated loop clones from
// `<prefix>_backings`, which must be declared earlier in `lines`.
void private_buffer_table(const Emitter& e, const PrivateKind& kind, KernelSetup& setup) {
  if (kind.descriptors.empty()) return;
  const std::string table =
      "KERNEL_" + std::to_string(e.kernel_index) + "_" + upper(kind.prefix) + "_BUFFER_DESCRIPTORS";
  std::string rows;
  for (const PrivateDescriptor& d : kind.descriptors) {
    rows += (rows.empty() ? "(" : ", (") + std::to_string(d.position) + "_usize, " + std::to_string(d.offset) +
            "_usize, " + std::to_string(d.length) + "_usize)";
  }
  setup.statics.push_back("static " + table + ": &[(usize, usize, usize)] = &[" + rows + "];");
  const std::string prefix(kind.prefix);
  setup.lines.push_back("        let mut " + prefix + "_buffers = Vec::with_capacity(" + table +
                        ".len());\n        for &(backing, byte_offset, byte_len) in " + table + " {\n            " +
                        prefix + "_buffers.push(" + std::string(kind.constructor) + "(\n                " + prefix +
                        "_backings[backing].clone(),\n                byte_offset,\n                byte_len,\n"
                        "            ));\n        }");
}

// Consecutive storages of one private kind whose descriptors follow each
// other are taken as one slice of that kind's buffers.
void persistent_buffers(MemoryLayout& layout, KernelSetup& setup) {
  // Initializers arrive in the order of `buffer_codes`, but generated code addresses a buffer by
  // storage index, so the pushes have to follow that index.
  std::sort(layout.initializers.begin(), layout.initializers.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  const size_t n = layout.initializers.size();
  for (size_t s = 0; s < n; ++s) {
    // After sorting, this one comparison catches gaps and duplicates alike: indices 0, 2 fail at
    // position 1, and 0, 1, 1 fail at position 2.
    if (layout.initializers[s].first != s) broken_invariant("storage index " + std::to_string(s) + " has no initializer");
  }
  setup.lines.push_back("        let mut persistent_buffers = Vec::with_capacity(" + std::to_string(n) + ");");
  for (size_t s = 0; s < n;) {
    const Initializer& first = layout.initializers[s].second;
    if (!first.kind) {
      setup.lines.push_back("        persistent_buffers.push(" + first.expression + ");");
      ++s;
      continue;
    }
    size_t end = s + 1;
    // Extends the run while the kind is the same and descriptors rise in step with storages. If
    // storages 3, 4 and 5 hold local descriptors 0, 1 and 2, the run ends at 6 and one `extend`
    // takes `local_buffers[0..3]`; a skipped descriptor starts a new run.
    while (end < n && layout.initializers[end].second.kind == first.kind &&
           layout.initializers[end].second.descriptor == first.descriptor + (end - s)) {
      ++end;
    }
    setup.lines.push_back("        persistent_buffers.extend(" + std::string(first.kind->prefix) + "_buffers[" +
                          std::to_string(first.descriptor) + ".." + std::to_string(first.descriptor + end - s) +
                          "].iter().cloned());");
    s = end;
  }
}

// The runtime buffers a raw shared or generic address of the kernel is
// resolved against; generic addresses may also point into the pointer
// parameters and the registered tensor maps.
Done raw_address_candidates(const Emitter& e, KernelSetup& setup) {
  if (e.families.uses_raw_shared_pointer) {
    Result<std::vector<uint64_t>> indices = raw_shared_candidate_storage_indices(e);
    if (!indices.ok()) return std::move(indices).failure();
    setup.lines.push_back("        let raw_shared_candidates = " + address_candidate_setup(indices.value()) + ";");
  }
  if (e.families.uses_raw_address_pointer) {
    Result<std::vector<uint64_t>> indices = raw_generic_candidate_storage_indices(e);
    if (!indices.ok()) return std::move(indices).failure();
    // Declared `mut`, unlike the shared list, because pointer parameters and tensor maps may be
    // appended below.
    setup.lines.push_back("        let mut raw_generic_candidates = " + address_candidate_setup(indices.value()) + ";");
    std::string extras;
    const auto add = [&](const std::string& extra) { extras += (extras.empty() ? "" : ", ") + extra; };
    for (const PointerCode& code : e.pointer_codes) add(code.code + ".buffer().clone()");
    // The generated registry exists as a name only if it was declared, so its maps are added under
    // that condition.
    if (e.families.tma.registry_declared) {
      for (const raw_tma::TensorMapCode& code : e.families.tma.codes) {
        add(raw_tma::parameter_address("tensor_map_registry", code) +
            ".map_err(|error| PyValueError::new_err(error.to_string()))?.buffer().clone()");
      }
    }
    if (!extras.empty()) setup.lines.push_back("        raw_generic_candidates.extend([" + extras + "]);");
  }
  return done();
}

// Each domain selects its members from `persistent_buffers`, so these statements have to come
// after that vector is filled.
void descriptor_domains(const Emitter& e, KernelSetup& setup) {
  for (const raw_tcgen::SharedDescriptorDomain& domain : e.families.tcgen.domains) {
    setup.lines.push_back("        let " + domain.name + " = v2_descriptor_domain::<v2::Shared>(" +
                          address_candidate_setup(domain.storage_indices) + ");");
  }
}

}  // namespace

// Indices 0 and 3 give `select_runtime_buffers(&persistent_buffers, &[0_usize, 3_usize])`; an
// empty span gives an empty list.
std::string address_candidate_setup(std::span<const uint64_t> storage_indices) {
  std::string list;
  for (uint64_t index : storage_indices) list += (list.empty() ? "" : ", ") + std::to_string(index) + "_usize";
  return "select_runtime_buffers(&persistent_buffers, &[" + list + "])";
}

// The order of calls is also the order of the generated statements, where each one may use only
// locals declared before it: backings, then runtime buffers, then the persistent list, then what
// selects from that list. When a step fails, lines already appended stay in `setup`.
Done memory_setup(Emitter& e, KernelSetup& setup) {
  MemoryLayout layout;
  Done arch = architecture(e, layout, setup);
  if (!arch.ok()) return arch;
  Done shared = shared_block(e, layout, setup);
  if (!shared.ok()) return shared;
  backings_by_space(e, layout, setup);
  private_backing_table(e, layout.local, setup);
  private_backing_table(e, layout.registers, setup);
  implicit_tmem(e, setup);
  Done buffers = runtime_buffers(e, layout, setup);
  if (!buffers.ok()) return buffers;
  private_buffer_table(e, layout.local, setup);
  private_buffer_table(e, layout.registers, setup);
  persistent_buffers(layout, setup);
  Done candidates = raw_address_candidates(e, setup);
  if (!candidates.ok()) return candidates;
  descriptor_domains(e, setup);
  return done();
}

// Walks from the view through the views it was declared over until one has a fully static extent,
// then measures from this view's static start to that extent's end. For a start at byte 80 and a
// parent covering bytes 16 to 272, the result is 192.
Result<int64_t> dynamic_layout_view_byte_len(const Emitter& e, const tvm::vura::BufferVar& buffer) {
  Result<const BufferPlan*> resolved = e.memory_plan->resolve(buffer);
  if (!resolved.ok()) return std::move(resolved).failure();
  const BufferPlan& plan = *resolved.value();
  const std::string prefix = "buffer:" + plan.name + ":";
  if (!plan.layout.runtime_m_base) return Failure::unsupported(prefix + "does not have a runtime-shifted physical layout");
  if (!plan.backing) return Failure::unsupported(prefix + "runtime-shifted layout has no static backing");
  const int64_t start = plan.layout.element_bytes * plan.layout.static_elem_offset;
  const auto& definitions = e.expression_bindings->definitions();
  tvm_ffi::ObjectRef current = buffer;
  // Each step moves to an earlier definition, so the walk ends.
  size_t steps = 0;
  while (true) {
    // Searches from the back, so the latest definition of a variable is the one followed.
    auto found = std::find_if(definitions.rbegin(), definitions.rend(),
                              [&](const auto& definition) { return analyze::same(definition.first, current); });
    // The step count caps the walk at the number of definitions, so even a cycle among them ends
    // in a refusal.
    if (found == definitions.rend() || ++steps > definitions.size()) {
      return Failure::unsupported(prefix + "runtime-shifted layout has no declared static parent");
    }
    Result<std::optional<tvm::vura::BufferVar>> parent = decode::projected_buffer(found->second);
    if (!parent.ok()) return std::move(parent).failure();
    if (!parent.value()) return Failure::unsupported(prefix + "runtime-shifted layout has no declared static parent");
    Result<const BufferPlan*> parent_plan = e.memory_plan->resolve(*parent.value());
    if (!parent_plan.ok()) return std::move(parent_plan).failure();
    const BufferPlan& q = *parent_plan.value();
    // Byte offsets count from the start of a backing, so starts and ends can be compared only
    // between views of the same one.
    if (!q.backing || *q.backing != *plan.backing) {
      return Failure::unsupported(prefix + "runtime-shifted layout crosses physical backings");
    }
    // A parent that is itself shifted at run time or has no span gives no fixed end, so the walk
    // goes on to what that parent was declared over.
    if (q.layout.runtime_elem_offset || q.layout.runtime_m_base || !q.layout.physical_span) {
      current = *parent.value();
      continue;
    }
    const int64_t parent_start = q.layout.element_bytes * q.layout.static_elem_offset;
    Result<int64_t> parent_end = q.layout.byte_end();
    if (!parent_end.ok()) return std::move(parent_end).failure();
    // The range is half open: a start equal to the parent's end is refused, so a returned length
    // is at least 1.
    if (parent_start <= start && start < parent_end.value()) return parent_end.value() - start;
    return Failure::unsupported(prefix + "runtime-shifted layout starts outside its declared static parent");
  }
}

}  // namespace frontend::emit
