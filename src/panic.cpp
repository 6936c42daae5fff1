/*
 * Converts C++ exceptions caught at the module's boundary into pending Python exceptions, and
 * turns a PanicException that Python code lets out back into a C++ Panic. raise_caught rethrows
 * the exception in flight, sorts it by kind and hands any message to set_panic.
 * resume_python_panic copies the message out with text_of, prints the exception and then throws,
 * so the enclosing guarded call raises it again through raise_caught.
 */
#include "src/panic.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>

#include "src/pyref.h"

namespace tarvel_py {

namespace {

constexpr const char kGenericPanic[] = "explicit panic";

PyObject* builtin_base_exception() { return PyExc_BaseException; }

// The exception object's text as UTF-8, or a fixed text when it has none.
std::string text_of(PyObject* exc) {
  PyRef str = PyRef::steal(PyObject_Str(exc));
  PyRef utf8;
  if (str) utf8 = PyRef::steal(PyUnicode_AsEncodedString(str.get(), "utf-8", "replace"));
  if (!utf8) {
    PyErr_Clear();
    return kGenericPanic;
  }
  char* data = nullptr;
  Py_ssize_t len = 0;
  if (PyBytes_AsStringAndSize(utf8.get(), &data, &len) < 0) {
    PyErr_Clear();
    return kGenericPanic;
  }
  return std::string(data, static_cast<size_t>(len));
}

void set_panic(const std::string& message) {
  PyErr_Clear();  // a panic replaces whatever was pending
  PyObject* cls = panic_exception_class.get();  // borrowed
  if (cls == nullptr) cls = PyExc_SystemError;  // only before start-up made it
  PyRef text = PyRef::steal(
      PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
  // When decoding fails, the error that PyUnicode_DecodeUTF8 set stays pending, so the caller
  // still ends with an exception set.
  if (!text) return;
  PyErr_SetObject(cls, text.get());
}

}  // namespace

ExceptionCell panic_exception_class{
    "_native.PanicException",
    "An internal failure of the extension module that abandoned the call.",
    &builtin_base_exception};

void raise_caught() noexcept {
  try {
    try {
      // Rethrowing recovers the type of the exception being handled. The outer catch is needed
      // because building a message string can itself throw, and this function is noexcept.
      throw;
    } catch (const Panic& p) {
      set_panic(p.message());
    } catch (const std::bad_alloc&) {
      PyErr_NoMemory();
    } catch (const std::exception& e) {
      set_panic(e.what());
    } catch (...) {
      set_panic(kGenericPanic);
    }
  } catch (...) {
    std::fputs("uncaught panic at ffi boundary\n", stderr);
    std::abort();
  }
}

void resume_python_panic() {
  PyObject* cls = panic_exception_class.get();  // borrowed
  if (cls == nullptr || !PyErr_ExceptionMatches(cls)) return;
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  // The text is copied now because PyErr_PrintEx below consumes and clears the exception.
  std::string message = value != nullptr ? text_of(value) : kGenericPanic;
  std::fputs("A PanicException raised by Python code reached the extension module "
             "and is raised again as a panic:\n",
             stderr);
  std::fflush(stderr);
  PyErr_Restore(type, value, traceback);  // steals all three
  // The 0 tells the interpreter not to set the sys.last_ variables.
  PyErr_PrintEx(0);
  panic(std::move(message));
}

}  // namespace tarvel_py
