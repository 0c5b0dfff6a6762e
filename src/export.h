/* Included by the library's own sources instead of <tesqa.h>: marks the three
 * routines visible while everything else stays hidden (the ELF build also
 * hands the linker an export list, so a stray symbol cannot leak either way).
 * On Windows the .def file names the exports, so no attribute is needed. */
#ifndef TESQA_EXPORT_H
#define TESQA_EXPORT_H

#if defined(_WIN32)
#  define TESQA_API
#else
#  define TESQA_API __attribute__((visibility("default")))
#endif

#include "tesqa.h"

#endif
