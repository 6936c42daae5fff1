/*
 * Implements the shared non-template helpers of the value classes: the refusing constructor, and
 * the builders that turn C++ strings, integers and string lists into new Python objects.
 */
#include "src/value_type.h"

#include <string>

#include "src/pyref.h"

namespace tarvel_py {

// Reads both names from the type's attributes. For ValidateReport the message is "cannot create
// 'tarvel_binary._native.ValidateReport' instances", and the result is null with that TypeError
// set.
PyObject* refuse_new(PyTypeObject* type, PyObject*, PyObject*) {
  return guarded([&]() -> PyObject* {
    PyObject* t = reinterpret_cast<PyObject*>(type);  // borrowed
    PyRef module = PyRef::steal(PyObject_GetAttrString(t, "__module__"));
    if (!module) return nullptr;
    PyRef qualname = PyRef::steal(PyObject_GetAttrString(t, "__qualname__"));
    if (!qualname) return nullptr;
    PyErr_Format(PyExc_TypeError, "cannot create '%S.%S' instances", module.get(),
                 qualname.get());
    return nullptr;
  });
}

PyObject* py_str(std::string_view text) {
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

PyObject* py_u64(uint64_t v) { return PyLong_FromUnsignedLongLong(v); }

// When an item fails, PyRef drops the list, null slots included, and the item's error stays
// pending.
PyObject* py_str_list(const std::vector<std::string>& texts) {
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(texts.size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < texts.size(); ++i) {
    PyObject* item = py_str(texts[i]);
    if (item == nullptr) return nullptr;
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item);  // steals "item"
  }
  return list.release();
}

}  // namespace tarvel_py
