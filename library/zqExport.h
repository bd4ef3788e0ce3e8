// zqExport: ZQ_API marks the classes and functions a shared libzq exports.
//
// A shared libzq is compiled with every symbol hidden except those marked
// here: the public classes (with their members, vtables and type
// information, so that exceptions and dynamic_cast work across the library's
// boundary) and the public free functions and data. Templates and inline
// code compile into the user's program and need no mark. The build defines
// ZQ_SHARED for the shared library and for every program that links it
// (the CMake target and the pkg-config flags carry it); a static libzq
// leaves ZQ_API empty.
#pragma once

#if defined(ZQ_SHARED)
#define ZQ_API __attribute__((visibility("default")))
#else
#define ZQ_API
#endif
