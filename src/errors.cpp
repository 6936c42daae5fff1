/*
 * Holds the module's five exception classes and to_py, which maps a library Error to the exception
 * raised for it. Each class is a cell with a dotted name, a docstring and a function giving its
 * base: TarvelError has Exception as its base, and the four others have TarvelError. to_py picks
 * the class by the error's kind and sets it with the error's display text.
 */
#include "src/errors.h"

#include <string>

#include "src/pyref.h"

namespace tarvel_py {

namespace {

// Each base is handed over as a function, so it is read only when that function is called and not
// when the cells are constructed.
PyObject* builtin_exception() { return PyExc_Exception; }
PyObject* tarvel_error() { return tarvel_error_class.get(); }

}  // namespace

ExceptionCell tarvel_error_class{"_native.TarvelError",
                                 "Base of every error this package raises.", &builtin_exception};
ExceptionCell tarvel_malformed_error_class{
    "_native.TarvelMalformedError", "The file is not a well-formed container.", &tarvel_error};
ExceptionCell tarvel_usage_error_class{
    "_native.TarvelUsageError", "The calling code asked for something it may not.",
    &tarvel_error};
ExceptionCell tarvel_zone_full_error_class{
    "_native.TarvelZoneFullError", "The header zone cannot hold the headers.", &tarvel_error};
ExceptionCell tarvel_compression_error_class{
    "_native.TarvelCompressionError", "zstd refused to compress or decompress.", &tarvel_error};

PyObject* to_py(const tarvel::Error& error) {
  PyObject* cls = nullptr;  // borrowed
  switch (error.kind()) {
    case tarvel::ErrorKind::kIo:
      cls = PyExc_OSError;
      break;
    case tarvel::ErrorKind::kMalformed:
      cls = tarvel_malformed_error_class.get();
      break;
    case tarvel::ErrorKind::kUsage:
      cls = tarvel_usage_error_class.get();
      break;
    case tarvel::ErrorKind::kZoneFull:
      cls = tarvel_zone_full_error_class.get();
      break;
    case tarvel::ErrorKind::kCompression:
      cls = tarvel_compression_error_class.get();
      break;
  }
  // The text is decoded with "replace", so bytes that are not valid UTF-8 become U+FFFD and do not
  // make decoding fail; if decoding fails all the same, its own exception stays set and null is
  // still returned.
  std::string text = error.to_string();
  PyRef value = PyRef::steal(
      PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
  if (value) PyErr_SetObject(cls, value.get());
  return nullptr;
}

}  // namespace tarvel_py
