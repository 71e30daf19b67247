// The command line on CLI11: subcommands with their own --help, --opt=value
// and short usage errors. The only file that includes CLI11.
#include "command_line.h"

#include <CLI/CLI.hpp>

namespace talvexc {
namespace {

constexpr const char* kDescription =
    "Loads libtalvex_frontend.so as a TVM host does (the test host first, when it is\n"
    "there) and runs the front end on kernels stored as TVM FFI JSON graph files.";

// Printed as it stands, line breaks and indentation included. The statuses repeat the ExitStatus
// enum of command_line.h, so the two have to change together.
constexpr const char* kFooter = R"(Global options may also follow the command; each command has its own --help.

Exit status:
  0  success
  1  the front end answered with a failure: a failure payload (unsupported,
     unmodeled, not covered), a module it did not render, host ABI facts
     in their error form
  2  usage error
  3  error: a raised TVM FFI error, an input file that cannot be read or
     parsed, a library that cannot be loaded

Examples:
  talvexc call talvex_frontend_identity
  talvexc analyze examples/ptx_barrier_kernel.json -o manifest.json
  talvexc --json topology examples/ptx_barrier_kernel.json --launch n=128)";

// Shown by every command's --help.
constexpr const char* kGlobalOptions =
    "Global options (see talvexc --help): --lib PATH, --testhost PATH, --no-testhost, --json.";
// Shared by analyze, compile and topology, the commands that take both kernel files and a schema.
// The default it describes is the one CompileSchema builds when --schema is absent.
constexpr const char* kKernelFooter =
    "A kernel file is a TVM FFI JSON graph holding one PrimFunc or an array of them.\n"
    "SCHEMA is compile schema JSON text or @FILE (default: no PTX table names, no\n"
    "vector dtypes).";

// Describes forms that are not interpreted here: the parser keeps each argument as text, and the
// call command converts it later.
constexpr const char* kCallFooter = R"(Arguments, one value each:
  42, -7        an integer
  true, false   a boolean
  @FILE.json    the value stored in a TVM FFI JSON graph file
  str:TEXT      the string TEXT (for text that would read as another kind)
  json:TEXT     the value of the JSON text TEXT (objects become maps)
  TEXT          any other text is a string
Put -- before arguments that begin with a dash and are not numbers.
A node list (talvex_post_order_nodes, and the node lists of
talvex_analyze_module and talvex_compile_module) is printed as post-order
prints it.)";

constexpr const char* kPostOrderFooter = R"(IR.json is a TVM FFI JSON graph of any IR object.

One line per distinct node, children first (a node that several parents
share is listed once): "op#N TYPE: TEXT". A leaf (a node that holds no
node and little else, such as a variable or a literal) reads as the host
prints it; any other node is its fields, "name=value, ...", spans left out, with each node
it holds named by its op#, so a line never holds a node's subtree. Objects
that are no node are printed inline by their fields (the host's text when
small), and a line's values nested below its own containers are bounded
(then "..."). With --json: [{"op", "type", "text", "children": [op#...]}].)";

// Each command's footer: what its inputs are, then the global options.
void Footer(CLI::App* command, const std::string& text) {
  // The global options are defined on the main app, so a command's own help would not list them
  // without this line.
  command->footer(text.empty() ? kGlobalOptions : text + "\n\n" + kGlobalOptions);
}

// The option is bound to the field by reference and filled in during parsing. Without --schema the
// optional stays empty, which CompileSchema takes as a request for the default.
void AddSchema(CLI::App* command, Invocation& inv) {
  command->add_option("--schema", inv.schema, "compile schema: JSON text or @FILE")
      ->type_name("SCHEMA");
}

// The target is a vector, so one or more files are accepted; required() rejects none.
void AddKernels(CLI::App* command, Invocation& inv, const char* help) {
  command->add_option("kernels", inv.inputs, help)->required()->type_name("KERNEL.json");
}

// The commands write into one shared Invocation, and several bind their operand to the same
// `inputs` field. That works because exactly one command is accepted per run. Each name given here
// must also stand in the kCommands table of commands.cc, where RunCommand looks it up.
void AddCommands(CLI::App& app, Invocation& inv) {
  CLI::App* call = app.add_subcommand("call", "calls the export __tvm_ffi_EXPORT and prints its result");
  call->add_option("export", inv.export_name, "export name without __tvm_ffi_, e.g. talvex_split_thresholds")
      ->required()
      ->type_name("EXPORT");
  call->add_option("arguments", inv.arguments, "the export's arguments")->type_name("ARGUMENT");
  Footer(call, kCallFooter);

  CLI::App* analyze = app.add_subcommand("analyze", "analyzes kernels: module manifest, node counts, host ABI facts");
  AddKernels(analyze, inv, "kernel files");
  AddSchema(analyze, inv);
  analyze->add_option("-o,--output", inv.output, "writes the module manifest to FILE")->type_name("FILE");
  Footer(analyze, kKernelFooter);

  CLI::App* compile = app.add_subcommand("compile", "analyzes kernels, then renders the generated module");
  AddKernels(compile, inv, "kernel files");
  AddSchema(compile, inv);
  compile->add_option("-o,--output", inv.output, "writes the generated source to FILE")->type_name("FILE");
  compile->add_option("--manifest", inv.manifest_output, "writes the module manifest to FILE")->type_name("FILE");
  // The default shown in the help is read from the field, so it follows the initialiser in
  // Invocation.
  compile->add_option("--abi-version", inv.abi_version, "the talvex_abi_version flag")
      ->capture_default_str()
      ->type_name("N");
  compile->add_flag("--analysis-capable", inv.analysis_capable, "sets the analysis_capable flag");
  compile->add_option("--checker", inv.checker, "the analysis_checker flag")->type_name("NAME");
  // The conversion to std::string is needed because two C strings cannot be joined with +.
  Footer(compile, std::string(kKernelFooter) + "\nThe split thresholds are the library's defaults.");

  CLI::App* topology = app.add_subcommand("topology", "the launch topology of one kernel");
  // Since `inputs` is a vector, expected(1) is what limits this command to one file. The same
  // holds for the other commands that read one input.
  topology->add_option("kernel", inv.inputs, "kernel file holding one PrimFunc")
      ->required()
      ->expected(1)
      ->type_name("KERNEL.json");
  AddSchema(topology, inv);
  // Kept as raw NAME=VALUE strings in the order given; nothing is split or checked at this point.
  topology->add_option("--launch", inv.launch,
                       "binds the kernel's variables named NAME to VALUE (an integer, true/false or "
                       "a float); may be repeated")
      ->type_name("NAME=VALUE");
  Footer(topology, kKernelFooter);

  CLI::App* host_abi = app.add_subcommand("host-abi", "the host ABI facts of a module manifest");
  host_abi->add_option("manifest", inv.inputs, "module manifest file")
      ->required()
      ->expected(1)
      ->type_name("MANIFEST.json");
  Footer(host_abi, "MANIFEST.json is a module manifest, as analyze -o writes it.");

  CLI::App* semantic_ir = app.add_subcommand("semantic-ir", "the semantic JSON of IR (no source spans)");
  semantic_ir->add_option("ir", inv.inputs, "IR file")->required()->expected(1)->type_name("IR.json");
  // Without the option the string stays empty, and semantic-ir passes it on like that.
  semantic_ir->add_option("--tvm-version", inv.tvm_version, "the tvm_version written in the metadata")
      ->type_name("V");
  Footer(semantic_ir, "IR.json is a TVM FFI JSON graph of any IR object.");

  CLI::App* post_order = app.add_subcommand("post-order", "the IR's expression and statement nodes, numbered op#N");
  post_order->add_option("ir", inv.inputs, "IR file")->required()->expected(1)->type_name("IR.json");
  Footer(post_order, kPostOrderFooter);
}

// "talvexc: MESSAGE" and where to find the usage, instead of the whole help.
std::string ShortFailure(const CLI::App* app, const CLI::Error& e) {
  std::string message = e.what();
  // A word that matches no command is left in remaining() while no subcommand has been parsed. For
  // `talvexc foo` this names `foo` as the unknown command; for a bare `talvexc` nothing remains
  // and the library's own message is kept.
  if (app->get_subcommands().empty() && !app->remaining().empty()) {
    message = "unknown command `" + app->remaining().front() + "`";
  }
  std::string name = app->get_name();
  // Walks down the parsed subcommands so that the hint names the command in use: a topology call
  // without its kernel points to 'talvexc topology --help'. The loop steps in its body and ends at
  // the command that has no parsed subcommand.
  for (const CLI::App* sub = app; !sub->get_subcommands().empty();) {
    sub = sub->get_subcommands().front();
    name += " " + sub->get_name();
  }
  return "talvexc: " + message + "\nRun '" + name + " --help' for usage.\n";
}

}  // namespace

std::optional<Invocation> ParseCommandLine(int argc, char** argv, int* exit_status) {
  // Declared before the app because the options hold references to its fields, which have to be
  // there while parse() writes to them.
  Invocation inv;
  CLI::App app(kDescription, "talvexc");
  app.require_subcommand(1);
  // Lets a command pass options it does not know up to the main app, so `talvexc analyze k.json
  // --json` works. Subcommands copy this setting when they are created, so it has to come before
  // AddCommands.
  app.fallthrough();
  app.failure_message(ShortFailure);
  app.add_option("--lib", inv.library, "the front-end library (default: the one beside talvexc)")
      ->type_name("PATH");
  app.add_option("--testhost", inv.test_host,
                 "the test host to load first (default: the one beside the library, if any)")
      ->type_name("PATH");
  app.add_flag("--no-testhost", inv.no_test_host, "loads no test host");
  app.add_flag("--json", inv.json, "prints one JSON document (machine-readable)");
  AddCommands(app, inv);
  app.footer(kFooter);  // after the commands, which would inherit it
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // CLI11 reports --help by exception too, with status 0. exit() prints the help or the short
    // failure; its various nonzero codes are then reduced to the one usage status.
    int status = app.exit(e);
    *exit_status = status == 0 ? kExitOk : kExitUsage;
    return std::nullopt;
  }
  // front() has an element here, because parse() would have thrown without a command. On this path
  // `exit_status` is left untouched.
  inv.command = app.get_subcommands().front()->get_name();
  return inv;
}

}  // namespace talvexc
