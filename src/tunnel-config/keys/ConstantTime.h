#pragma once
// Markers for the constant-time check. A build with QUILVEX_CONSTANT_TIME_VALIDATION runs the
// key routines under valgrind memcheck with secret bytes marked undefined: any branch or
// memory index that depends on them is then reported. QUILVEX_CT_DECLASSIFY marks a value
// derived from a secret as public on purpose (for example where a text ends, which is not
// secret). In every other build both markers compile to nothing.
#ifdef QUILVEX_CONSTANT_TIME_VALIDATION
#include <valgrind/memcheck.h>
#define QUILVEX_CT_SECRET(ptr, len) VALGRIND_MAKE_MEM_UNDEFINED((ptr), (len))
#define QUILVEX_CT_DECLASSIFY(ptr, len) VALGRIND_MAKE_MEM_DEFINED((ptr), (len))
#else
#define QUILVEX_CT_SECRET(ptr, len) ((void)(ptr), (void)(len))
#define QUILVEX_CT_DECLASSIFY(ptr, len) ((void)(ptr), (void)(len))
#endif
