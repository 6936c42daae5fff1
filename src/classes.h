// The module's classes, its types and its exception classes alike, and the
// one way they are made: make_classes() makes each of them once, at
// start-up, before anything refers to them, and keeps it for the life of the
// process.
//
// The failure policy, the same for every class: make_classes() checks each
// class as it makes it. At the first one that cannot be made, the
// interpreter's exception becomes the cause of RuntimeError with that
// class's text ("An error occurred while initializing class <name>" for a
// type, "Failed to initialize new exception type." for an exception class),
// every class made before it is released, and the import fails; a later
// import makes them all afresh. No entry point runs before the classes are
// made, so get() and type() never give null inside one.
#ifndef TARVEL_SRC_CLASSES_H_
#define TARVEL_SRC_CLASSES_H_

#include <string>

#include "src/python.h"

namespace tarvel_py {

// One class of the module: a type or an exception class.
class ClassCell {
 public:
  ClassCell(const ClassCell&) = delete;
  ClassCell& operator=(const ClassCell&) = delete;

  // The class (borrowed); null until it is made.
  PyObject* get() const { return cls_; }

  // Makes the class, unless it is made already. False, with RuntimeError
  // set as above, when it cannot be made.
  bool make();

  // Drops the cell's reference; the class lives on while others hold one.
  void release();

 protected:
  constexpr ClassCell() = default;
  ~ClassCell() = default;

 private:
  // A new class (a new reference), or null with the interpreter's
  // exception set.
  virtual PyObject* create() const = 0;
  // The text of the RuntimeError raised when the class cannot be made.
  virtual std::string failure_text() const = 0;

  PyObject* cls_ = nullptr;
};

// A type made from "spec"; "class_name" names it in the failure text.
class TypeCell final : public ClassCell {
 public:
  constexpr TypeCell(const char* class_name, PyType_Spec* spec)
      : class_name_(class_name), spec_(spec) {}

  PyTypeObject* type() const { return reinterpret_cast<PyTypeObject*>(get()); }

 private:
  PyObject* create() const override;
  std::string failure_text() const override;

  const char* class_name_;
  PyType_Spec* spec_;
};

// An exception class named "dotted_name" with "doc", derived from the class
// that "base" returns (borrowed; a built-in one, or a class made before this
// one).
class ExceptionCell final : public ClassCell {
 public:
  constexpr ExceptionCell(const char* dotted_name, const char* doc, PyObject* (*base)())
      : dotted_name_(dotted_name), doc_(doc), base_(base) {}

 private:
  PyObject* create() const override;
  std::string failure_text() const override;

  const char* dotted_name_;
  const char* doc_;
  PyObject* (*base_)();
};

// Makes every class of the module, in order, by the policy above: true when
// all are made, false with the exception set when one cannot be.
bool make_classes();

// Releases every class made, for a start-up that fails after make_classes().
void release_classes();

}  // namespace tarvel_py

#endif  // TARVEL_SRC_CLASSES_H_
