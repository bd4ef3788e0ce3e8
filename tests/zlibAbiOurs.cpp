// Our zlib.h's layouts and constants (zlibabifacts.h), for the suite that
// compares them with the system's header.
#include "../zlib/zlib.h"
#include "zlibabifacts.h"

ZQ_ZLIB_DEFINE_ABI_FACTS(OurAbiFacts)
