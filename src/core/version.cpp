// The one definition of the version a build states; VELSOR_VERSION_TEXT comes from the build
// (VELSOR_VERSION in CMakeLists.txt).
#include "core/version.h"

#ifndef VELSOR_VERSION_TEXT
#error "VELSOR_VERSION_TEXT is set by the build"
#endif

namespace core {

const char* version() { return VELSOR_VERSION_TEXT; }

}  // namespace core
