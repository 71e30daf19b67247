// The test host's table of PTX instruction forms, behind its PTX decoder
// "talvex.frontend.decode_ptx_call". A PTX-table call is laid out as the
// lanes of its operands in order, then the predicate (predicated forms),
// then one string literal per modifier slot the call chooses, then one
// decimal string literal per variadic operand giving its lane count; a lane
// argument that is the string literal "_" is a sunk lane.
#ifndef TALVEX_TESTHOST_PTX_PTX_FORMS_H_
#define TALVEX_TESTHOST_PTX_PTX_FORMS_H_

#include <vector>

namespace testhost::ptx {

struct PtxFormRow {
  const char* callee;       // the call's operator
  const char* op_name;      // the payload's "op_name"
  const char* result_type;
  // Slots separated by spaces: "slot" takes the call's next trailing string
  // literal, "slot=value" always has that value.
  const char* modifiers;
  // Operands separated by spaces, each "name:kind:rw:lanes:dtype|dtype",
  // with ":imm" appended when the operand may be a "vura.ptx.addr" wrapper
  // and ":t=<type>" giving its PTX register type (by default its first
  // dtype); "t=@slot" takes the type from that modifier slot; ":lit=<text>"
  // gives the operand a literal. Lanes "*" make the operand variadic.
  const char* operands;
  bool predicated;
  bool preserve_dst;
};

const std::vector<PtxFormRow>& PtxForms();

}  // namespace testhost::ptx

#endif  // TALVEX_TESTHOST_PTX_PTX_FORMS_H_
