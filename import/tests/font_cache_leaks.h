// Include once per test program that renders pages: fontconfig keeps its
// font patterns for the life of the process, which the leak checker of the
// sanitizer build would otherwise report.
#pragma once

extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
