#include "layout/layout_model.h"

namespace testhost {

void RegisterLayoutModel() {
  InstallHostFunctions(layout::AxisHostFunctions());
  InstallHostFunctions(layout::TileLayoutHostFunctions());
  InstallHostFunctions(layout::LayoutQueryHostFunctions());
}

}  // namespace testhost
