// Start-up of the analyzer: its node kinds, then its host functions.
#include "analyzer/functions.h"

namespace testhost {

void RegisterAnalyzer() {
  RegisterRows(analyzer::IntSetRows());
  for (const auto* family : {&analyzer::AnalyzerFunctions(), &analyzer::IntSetFunctions(),
                             &analyzer::IndexFunctions()}) {
    InstallHostFunctions(*family);
  }
}

}  // namespace testhost
