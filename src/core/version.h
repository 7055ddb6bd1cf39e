#pragma once
// The version this build states: the build setting VELSOR_VERSION, compiled into one small
// object of its own (src/core/version.cpp) that each executable links, so that two executables
// of one build can state two versions.

namespace core {

// "1.0.9" by default. A literal: safe to read anywhere, also while the process goes down.
const char* version();

}  // namespace core
