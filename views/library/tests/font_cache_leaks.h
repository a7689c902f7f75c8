// Include once per view test program: fontconfig keeps its font cache for the
// life of the process, which the leak checker would otherwise report.
#pragma once

extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
