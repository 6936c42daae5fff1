// The module's exception classes and to_py, the one mapping from a library
// Error to the Python exception raised for it.
#ifndef TARVEL_SRC_ERRORS_H_
#define TARVEL_SRC_ERRORS_H_

#include "container/error.h"
#include "src/classes.h"
#include "src/python.h"

namespace tarvel_py {

// The exception classes (made at start-up, see src/classes.h): TarvelError,
// the base of the others, which derives from Exception.
extern ExceptionCell tarvel_error_class;
extern ExceptionCell tarvel_malformed_error_class;
extern ExceptionCell tarvel_usage_error_class;
extern ExceptionCell tarvel_zone_full_error_class;
extern ExceptionCell tarvel_compression_error_class;

// Raises the exception for "error": its class by kind (Io as exactly
// OSError, the others as the module's own classes) called with the display
// text as its only argument. Always returns null, for
//
//   if (!result) return to_py(result.error());
PyObject* to_py(const tarvel::Error& error);

}  // namespace tarvel_py

#endif  // TARVEL_SRC_ERRORS_H_
