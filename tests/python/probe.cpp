// _probe: a test-only module over the extension module's own argument rules
// and object rules, for the target types, signatures and use rules that the
// tests reach through no function of _native yet. Each function converts its
// argument by one target type and returns what the conversion gave.
#include <new>
#include <stdexcept>
#include <string>

#include "src/args.h"
#include "src/borrow.h"
#include "src/classes.h"
#include "src/frame_types.h"
#include "src/panic.h"
#include "src/pyref.h"
#include "src/python.h"
#include "src/report_types.h"
#include "src/value_type.h"

namespace tarvel_py {
namespace {

// The one parameter name shared by every convert_one function and by the "extra" signature.
constexpr const char* kValueParam[] = {"value"};
constexpr const char* kAbc[] = {"a", "b", "c"};

// Returns a new bytes object, or nullptr with the Python error set if allocation fails.
PyObject* bytes_of(const std::string& s) {
  return PyBytes_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
}

// One overload per target type of the probe table, so the to_python(value) call in convert_one
// picks the matching conversion back to Python by overload resolution.
PyObject* to_python(unsigned long long v) { return PyLong_FromUnsignedLongLong(v); }
PyObject* to_python(unsigned long v) { return PyLong_FromUnsignedLong(v); }
PyObject* to_python(uint32_t v) { return PyLong_FromUnsignedLong(v); }
PyObject* to_python(int32_t v) { return PyLong_FromLong(v); }
// Gives the True or False singleton rather than an int.
PyObject* to_python(bool v) { return PyBool_FromLong(v); }
// A path comes back as its raw bytes, so tests see exactly what the conversion stored.
PyObject* to_python(const FsPath& v) { return bytes_of(v.bytes); }
PyObject* to_python(const std::string& v) { return bytes_of(v); }
PyObject* to_python(std::string_view v) {
  return PyBytes_FromStringAndSize(v.data(), static_cast<Py_ssize_t>(v.size()));
}
// Only the count of parsed fields is returned, which is enough for a test to check how many specs
// were accepted.
PyObject* to_python(const std::vector<tarvel::FieldSpec>& v) {
  return PyLong_FromSize_t(v.size());
}
// None when the argument gave no pairs; otherwise a list of two-string tuples, built with "s#" so
// each side is decoded from UTF-8 by its explicit length.
PyObject* to_python(const std::optional<TextPairs>& v) {
  if (!v) Py_RETURN_NONE;
  PyRef list = PyRef::steal(PyList_New(0));
  if (!list) return nullptr;
  for (const auto& [key, value] : *v) {
    PyRef pair = PyRef::steal(Py_BuildValue("(s#s#)", key.data(), static_cast<Py_ssize_t>(key.size()),
                                            value.data(), static_cast<Py_ssize_t>(value.size())));
    // On any failure the PyRef drops the partial list, and the error set by the failing call is
    // left for Python to raise.
    if (!pair || PyList_Append(list.get(), pair.get()) < 0) return nullptr;
  }
  return list.release();
}

// One function per target type: "name(value)".
template <class T, const char* Name>
PyObject* convert_one(PyObject*, PyObject* args, PyObject* kwargs) {
  // Static per instantiation, so each probe function reports its own name in argument errors; the
  // null class name marks a plain module function.
  static constexpr Signature sig{nullptr, Name, kValueParam, 1};
  return guarded([&]() -> PyObject* {
    Args a(sig);
    // Value-initialised so the local starts defined even if get fails before writing it.
    T value{};
    if (!a.collect(args, kwargs) || !a.get(0, &value)) return nullptr;
    return to_python(value);
  });
}

// Named char arrays rather than literals, because a string literal cannot be a template argument
// such as convert_one's Name.
constexpr char kU64[] = "u64";
constexpr char kUsize[] = "usize";
constexpr char kU32[] = "u32";
constexpr char kI32[] = "i32";
constexpr char kBool[] = "boolean";
constexpr char kPath[] = "path";
constexpr char kText[] = "text";
constexpr char kData[] = "data";
constexpr char kFields[] = "fields";
constexpr char kPairs[] = "pairs";

// "optional(a, b=..., c=...)": the slots that were given, None elsewhere.
constexpr Signature kOptional{nullptr, "optional", kAbc, 1};
// "required(a, b, c)".
constexpr Signature kRequired{"Probe", "required", kAbc, 3};
// "extra(value=None, *rest)": the extra positionals.
constexpr Signature kExtra{"Probe", "extra", kValueParam, 0, true};
// "none()": no parameters.
constexpr Signature kNone{nullptr, "none", {}, 0};

// Turns each declared parameter into one tuple slot, holding what was passed or None. For example,
// optional(1, c=3) gives (1, None, 3).
PyObject* slots_of(const Signature& sig, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    Args a(sig);
    if (!a.collect(args, kwargs)) return nullptr;
    PyRef out = PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(sig.params.size())));
    if (!out) return nullptr;
    for (size_t i = 0; i < sig.params.size(); ++i) {
      PyObject* v = a.given(i) ? a.at(i) : Py_None;
      // The incref gives the tuple its own reference to the slot value, including None.
      Py_INCREF(v);
      PyTuple_SetItem(out.get(), static_cast<Py_ssize_t>(i), v);  // steals "v"
    }
    return out.release();
  });
}

// These three wrappers differ only in the signature they pass to slots_of.
PyObject* optional(PyObject*, PyObject* args, PyObject* kwargs) {
  return slots_of(kOptional, args, kwargs);
}
PyObject* required(PyObject*, PyObject* args, PyObject* kwargs) {
  return slots_of(kRequired, args, kwargs);
}
PyObject* none(PyObject*, PyObject* args, PyObject* kwargs) {
  return slots_of(kNone, args, kwargs);
}
PyObject* extra(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    Args a(kExtra);
    if (!a.collect(args, kwargs)) return nullptr;
    // borrow followed by release hands the caller a new reference to the collected extra
    // positionals.
    return PyRef::borrow(a.extra()).release();
  });
}

// "frame(id, offset, len, hash)": a Frame, as Container.frames makes them.
PyObject* frame(PyObject*, PyObject* args) {
  // "K" reads each of the four arguments as an unsigned long long into the matching Frame field.
  return guarded([&]() -> PyObject* {
    tarvel::Frame f;
    if (!PyArg_ParseTuple(args, "KKKK", &f.id, &f.offset, &f.len, &f.hash)) return nullptr;
    return make_frame(f);
  });
}

// "reports()": one report of each kind, as the maintenance functions make them.
PyObject* reports(PyObject*, PyObject*) {
  return guarded([&]() -> PyObject* {
    // UINT64_MAX exercises the largest u64 a report field can carry through to Python.
    PyRef v = PyRef::steal(make_validate_report({{"first", "second"}, 3, UINT64_MAX}));
    PyRef r = PyRef::steal(make_rebuild_report({{"_records: 1 != 2"}, true}));
    PyRef p = PyRef::steal(make_repack_report({100, 50, 2}));
    // All three are checked after building so that each PyRef releases its own object on any
    // failure; PyTuple_Pack takes its own references.
    if (!v || !r || !p) return nullptr;
    return PyTuple_Pack(3, v.get(), r.get(), p.get());
  });
}

// "throw_cpp(kind)": throws a C++ exception of the given kind from a body.
PyObject* throw_cpp(PyObject*, PyObject* arg) {
  return guarded([&]() -> PyObject* {
    // A non-int sets a Python error and yields -1, which matches no kind, so that error is raised.
    long kind = PyLong_AsLong(arg);
    if (kind == 0) throw std::runtime_error("runtime failure");
    if (kind == 1) throw std::bad_alloc();
    if (kind == 2) panic("a panic");
    if (kind == 3) throw 42;
    return nullptr;  // no exception set: the boundary must still raise
  });
}

// Guarded: an object under the Container's object rules, made on the
// calling thread. shared(value) and exclusive(value) take their use, then
// convert "value" to u64 (which may call back into the object).
struct PyGuarded {
  // The Python header must come first so the object can be used as a PyObject; the C++ guard after
  // it is not constructed by the allocator.
  PyObject_HEAD
  UseGuard guard;
};

constexpr const char* kGuardedParams[] = {"value"};
constexpr Signature kShared{"Guarded", "shared", kGuardedParams, 1};
constexpr Signature kExclusive{"Guarded", "exclusive", kGuardedParams, 1};

// Arguments are ignored; construction needs none.
PyObject* guarded_new(PyTypeObject* type, PyObject*, PyObject*) {
  return guarded([&]() -> PyObject* {
    PyObject* self = PyType_GenericAlloc(type, 0);
    if (self == nullptr) return nullptr;
    // PyType_GenericAlloc runs no C++ constructor, so the guard is built in place here and
    // destroyed by hand in guarded_dealloc.
    new (&reinterpret_cast<PyGuarded*>(self)->guard) UseGuard("_native::PyContainer");
    return self;
  });
}

void guarded_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  reinterpret_cast<PyGuarded*>(self)->guard.~UseGuard();
  // Instances of a type made by PyType_FromSpec hold a reference to that type, so freeing the
  // instance drops it after the memory is released.
  reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free))(self);
  Py_DECREF(type);
}

// The order is arguments, then the use, then the conversion, so a conversion that calls back into
// the same object runs while this use is held; the use ends when "use" leaves scope.
PyObject* use_and_convert(const Signature& sig, UseKind kind, PyObject* self, PyObject* args,
                          PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    Args a(sig);
    if (!a.collect(args, kwargs)) return nullptr;
    Use use = reinterpret_cast<PyGuarded*>(self)->guard.take(kind);
    // A refused use returns nullptr without reading the value.
    if (!use) return nullptr;
    unsigned long long value = 0;
    if (!a.get(0, &value)) return nullptr;
    return PyLong_FromUnsignedLongLong(value);
  });
}

PyObject* guarded_shared(PyObject* self, PyObject* args, PyObject* kwargs) {
  return use_and_convert(kShared, UseKind::kShared, self, args, kwargs);
}
PyObject* guarded_exclusive(PyObject* self, PyObject* args, PyObject* kwargs) {
  return use_and_convert(kExclusive, UseKind::kExclusive, self, args, kwargs);
}
PyObject* guarded_flag(PyObject* self, PyObject*) {
  return PyLong_FromLongLong(reinterpret_cast<PyGuarded*>(self)->guard.flag().value());
}

// Both use methods take keywords so their signatures are checked by Args; flag takes none.
PyMethodDef guarded_methods[] = {
    {"shared", as_cfunction(guarded_shared), METH_VARARGS | METH_KEYWORDS, nullptr},
    {"exclusive", as_cfunction(guarded_exclusive), METH_VARARGS | METH_KEYWORDS, nullptr},
    {"flag", as_cfunction(guarded_flag), METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot guarded_slots[] = {
    {Py_tp_new, as_slot(guarded_new)},
    {Py_tp_dealloc, as_slot(guarded_dealloc)},
    {Py_tp_methods, guarded_methods},
    {0, nullptr},
};

// Item size 0: instances have a fixed size of one PyGuarded.
PyType_Spec guarded_spec = {"_probe.Guarded", sizeof(PyGuarded), 0, Py_TPFLAGS_DEFAULT,
                            guarded_slots};

constexpr int kKw = METH_VARARGS | METH_KEYWORDS;
PyMethodDef probe_methods[] = {
    {"u64", as_cfunction(convert_one<unsigned long long, kU64>), kKw, nullptr},
    {"usize", as_cfunction(convert_one<unsigned long, kUsize>), kKw, nullptr},
    {"u32", as_cfunction(convert_one<uint32_t, kU32>), kKw, nullptr},
    {"i32", as_cfunction(convert_one<int32_t, kI32>), kKw, nullptr},
    {"boolean", as_cfunction(convert_one<bool, kBool>), kKw, nullptr},
    {"path", as_cfunction(convert_one<FsPath, kPath>), kKw, nullptr},
    {"text", as_cfunction(convert_one<std::string, kText>), kKw, nullptr},
    {"data", as_cfunction(convert_one<std::string_view, kData>), kKw, nullptr},
    {"fields", as_cfunction(convert_one<std::vector<tarvel::FieldSpec>, kFields>), kKw, nullptr},
    {"pairs", as_cfunction(convert_one<std::optional<TextPairs>, kPairs>), kKw, nullptr},
    {"optional", as_cfunction(optional), kKw, nullptr},
    {"required", as_cfunction(required), kKw, nullptr},
    {"extra", as_cfunction(extra), kKw, nullptr},
    {"none", as_cfunction(none), kKw, nullptr},
    {"frame", as_cfunction(frame), METH_VARARGS, nullptr},
    {"reports", as_cfunction(reports), METH_NOARGS, nullptr},
    {"throw_cpp", as_cfunction(throw_cpp), METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// m_size of -1 keeps no per-module state, so the module cannot be re-initialised per interpreter.
PyModuleDef probe_def = {PyModuleDef_HEAD_INIT, "_probe", nullptr, -1, probe_methods,
                         nullptr, nullptr, nullptr, nullptr};

}  // namespace
}  // namespace tarvel_py

// Declared before its definition with the PyMODINIT_FUNC linkage.
PyMODINIT_FUNC PyInit__probe(void);

PyMODINIT_FUNC PyInit__probe(void) {
  using namespace tarvel_py;
  // The module's classes, which the conversions and builders here use.
  if (!make_classes()) return nullptr;
  // PyRef owns the module, so every early return below drops it.
  PyRef module = PyRef::steal(PyModule_Create2(&probe_def, PYTHON_ABI_VERSION));
  if (!module) return nullptr;
  // PyModule_AddObject takes the type's reference only on success, so the failure branch releases
  // it; Py_XDECREF also covers a type that was never made.
  PyObject* type = PyType_FromSpec(&guarded_spec);
  if (type == nullptr || PyModule_AddObject(module.get(), "Guarded", type) < 0) {
    Py_XDECREF(type);
    return nullptr;
  }
  return module.release();
}
