#include "src/classes.h"

#include "src/container.h"
#include "src/errors.h"
#include "src/frame_types.h"
#include "src/panic.h"
#include "src/pyref.h"
#include "src/report_types.h"
#include "src/schema_types.h"

namespace tarvel_py {

namespace {

// Every class of the module, in the order they are made: the panic class
// first, so that anything after it can panic, and each exception class
// after its base.
ClassCell* const kClasses[] = {
    &panic_exception_class,
    &tarvel_error_class,
    &tarvel_malformed_error_class,
    &tarvel_usage_error_class,
    &tarvel_zone_full_error_class,
    &tarvel_compression_error_class,
    &container_class,
    &schema_class,
    &field_spec_class,
    &record_layout_class,
    &frame_class,
    &preamble_class,
    &validate_report_class,
    &rebuild_report_class,
    &repack_report_class,
};

// Replaces the pending exception (if any) by RuntimeError "text", with the
// replaced exception as its cause.
void raise_creation_error(const std::string& text) {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  if (value != nullptr && traceback != nullptr) PyException_SetTraceback(value, traceback);
  Py_XDECREF(type);
  Py_XDECREF(traceback);
  PyRef cause = PyRef::steal(value);
  PyRef error = PyRef::steal(PyObject_CallFunction(PyExc_RuntimeError, "s", text.c_str()));
  if (!error) return;
  if (cause) PyException_SetCause(error.get(), cause.release());  // steals the cause
  PyErr_SetObject(PyExc_RuntimeError, error.get());
}

}  // namespace

bool ClassCell::make() {
  if (cls_ != nullptr) return true;
  PyObject* cls = create();
  if (cls == nullptr) {
    raise_creation_error(failure_text());
    return false;
  }
  // Creation may run Python code (a collection): keep the first class made.
  if (cls_ == nullptr) {
    cls_ = cls;
  } else {
    Py_DECREF(cls);
  }
  return true;
}

void ClassCell::release() { Py_CLEAR(cls_); }

PyObject* TypeCell::create() const { return PyType_FromSpec(spec_); }

std::string TypeCell::failure_text() const {
  return "An error occurred while initializing class " + std::string(class_name_);
}

PyObject* ExceptionCell::create() const {
  return PyErr_NewExceptionWithDoc(dotted_name_, doc_, base_(), nullptr);
}

std::string ExceptionCell::failure_text() const {
  return "Failed to initialize new exception type.";
}

bool make_classes() {
  for (ClassCell* cell : kClasses) {
    if (!cell->make()) {
      release_classes();
      return false;
    }
  }
  return true;
}

void release_classes() {
  for (ClassCell* cell : kClasses) cell->release();
}

}  // namespace tarvel_py
