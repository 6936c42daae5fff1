/*
 * Exposes the library's schema values, FieldSpec, RecordLayout and Schema, as immutable Python
 * values compared by value, and copies them back out when Python passes one in. FieldSpec and
 * Schema are built by their constructors through Args, which reads arguments by the signature's
 * parameter names. RecordLayout is made only through its static fixed and prefixed methods, since
 * its constructor is refused. Every slot function runs its body under guarded, so a thrown C++
 * exception becomes a Python one. Getters build new Python objects from the held value on each
 * read.
 */
#include "src/schema_types.h"

#include <string>

#include "container/internal/text.h"
#include "src/args.h"
#include "src/panic.h"
#include "src/pyref.h"
#include "src/value_type.h"

namespace tarvel_py {

namespace {

using tarvel::FieldSpec;
using tarvel::RecordLayout;
using tarvel::Schema;

// FieldSpec.

constexpr const char* kFieldSpecParams[] = {"name", "ty", "offset"};
// The count 3 must match the three names in kFieldSpecParams.
constexpr Signature kFieldSpecNew{"FieldSpec", "__new__", kFieldSpecParams, 3};

// The chain of || stops at the first failing step and returns null. That step must leave an error
// set, or guarded turns the null into a panic.
PyObject* field_spec_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    Args a(kFieldSpecNew);
    FieldSpec value;
    if (!a.collect(args, kwargs) || !a.get(0, &value.name) || !a.get(1, &value.ty) ||
        !a.get(2, &value.offset)) {
      return nullptr;
    }
    // This uses the type passed to __new__. It can only be field_spec_class, because the type
    // cannot be subclassed.
    return new_value_object(type, std::move(value));
  });
}

// For example, offset 8 gives FieldSpec(name=…, ty=…, offset=8), with name and ty in the form
// tarvel::quoted produces.
PyObject* field_spec_repr(PyObject* self) {
  return guarded([&] {
    const FieldSpec& v = value_of<FieldSpec>(self);
    std::string text = "FieldSpec(name=" + tarvel::quoted(v.name) + ", ty=" +
                       tarvel::quoted(v.ty) + ", offset=" + std::to_string(v.offset) + ")";
    return py_str(text);
  });
}

// Equality compares whole FieldSpec values. Orderings return NotImplemented from both sides, so <
// between two FieldSpecs raises TypeError.
PyObject* field_spec_compare(PyObject* self, PyObject* other, int op) {
  return guarded([&] { return compare_values<FieldSpec>(self, other, op); });
}

PyGetSetDef field_spec_getset[] = {
    {"name", getter<FieldSpec, [](const FieldSpec& v) { return py_str(v.name); }>, nullptr,
     "The field's name.", nullptr},
    {"ty", getter<FieldSpec, [](const FieldSpec& v) { return py_str(v.ty); }>, nullptr,
     "Its type, as the format spells it: `u8`, `u16`, `u32`, `u64`, `i64`,\n`f64` or `uuid`.",
     nullptr},
    {"offset", getter<FieldSpec, [](const FieldSpec& v) { return py_u64(v.offset); }>, nullptr,
     "Byte offset inside the record.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The text before "--" is the signature the interpreter exposes as __text_signature__. Setting
// richcompare without a hash slot leaves instances unhashable.
PyType_Slot field_spec_slots[] = {
    {Py_tp_doc, const_cast<char*>("FieldSpec(name, ty, offset)\n--\n\nOne field of a schema.")},
    {Py_tp_new, as_slot(field_spec_new)},
    {Py_tp_dealloc, as_slot(dealloc_value<FieldSpec>)},
    {Py_tp_repr, as_slot(field_spec_repr)},
    {Py_tp_richcompare, as_slot(field_spec_compare)},
    {Py_tp_getset, field_spec_getset},
    {0, nullptr},
};

PyType_Spec field_spec_spec = {
    "tarvel_binary._native.FieldSpec", sizeof(ValueObject<FieldSpec>), 0, Py_TPFLAGS_DEFAULT,
    field_spec_slots,
};

// RecordLayout.

constexpr const char* kFixedParams[] = {"size"};
constexpr Signature kFixed{"RecordLayout", "fixed", kFixedParams, 1};

// This is a static method, so the first argument is null and unused.
PyObject* record_layout_fixed(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    Args a(kFixed);
    uint32_t size = 0;
    if (!a.collect(args, kwargs) || !a.get(0, &size)) return nullptr;
    return make_record_layout(RecordLayout::fixed(size));
  });
}

// With METH_NOARGS the second argument is always null.
PyObject* record_layout_prefixed(PyObject*, PyObject*) {
  return guarded([] { return make_record_layout(RecordLayout::prefixed()); });
}

// fixed(16) shows as RecordLayout.fixed(16). Any layout that is not fixed shows as
// RecordLayout.prefixed(). The std::string wrapper gives both branches of the conditional the same
// type.
PyObject* record_layout_repr(PyObject* self) {
  return guarded([&] {
    const RecordLayout& v = value_of<RecordLayout>(self);
    return py_str(v.is_fixed() ? "RecordLayout.fixed(" + std::to_string(v.size) + ")"
                               : std::string("RecordLayout.prefixed()"));
  });
}

PyObject* record_layout_compare(PyObject* self, PyObject* other, int op) {
  return guarded([&] { return compare_values<RecordLayout>(self, other, op); });
}

// Prefixed records carry their own length, so they have no single size and the getter returns
// None. Otherwise it returns the size, e.g. 16 for fixed(16).
PyObject* fixed_size_of(const RecordLayout& v) {
  if (!v.is_fixed()) Py_RETURN_NONE;
  return py_u64(v.size);
}

// These are the only way to get a RecordLayout, since tp_new refuses. METH_STATIC means they need
// no instance.
PyMethodDef record_layout_methods[] = {
    {"fixed", as_cfunction(record_layout_fixed), METH_STATIC | METH_VARARGS | METH_KEYWORDS,
     "fixed(size)\n--\n\nRecords of exactly `size` bytes."},
    {"prefixed", as_cfunction(record_layout_prefixed), METH_STATIC | METH_NOARGS,
     "prefixed()\n--\n\nRecords preceded by a little-endian `u16` length."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef record_layout_getset[] = {
    {"fixed_size", getter<RecordLayout, fixed_size_of>, nullptr,
     "Bytes per record, or `None` when records carry a length prefix.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot record_layout_slots[] = {
    {Py_tp_doc, const_cast<char*>("How a record's bytes are delimited inside a frame.")},
    {Py_tp_new, as_slot(refuse_new)},
    {Py_tp_dealloc, as_slot(dealloc_value<RecordLayout>)},
    {Py_tp_repr, as_slot(record_layout_repr)},
    {Py_tp_richcompare, as_slot(record_layout_compare)},
    {Py_tp_methods, record_layout_methods},
    {Py_tp_getset, record_layout_getset},
    {0, nullptr},
};

PyType_Spec record_layout_spec = {
    "tarvel_binary._native.RecordLayout", sizeof(ValueObject<RecordLayout>), 0,
    Py_TPFLAGS_DEFAULT, record_layout_slots,
};

// Schema.

constexpr const char* kSchemaParams[] = {"name", "fields", "layout"};
constexpr Signature kSchemaNew{"Schema", "__new__", kSchemaParams, 3};

// This follows the same short-circuit pattern as field_spec_new, filling name, fields and layout
// in order.
PyObject* schema_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    Args a(kSchemaNew);
    Schema value;
    if (!a.collect(args, kwargs) || !a.get(0, &value.name) || !a.get(1, &value.fields) ||
        !a.get(2, &value.layout)) {
      return nullptr;
    }
    return new_value_object(type, std::move(value));
  });
}

// Shows the number of fields, not the fields or the layout: a schema with three fields gives
// Schema(name=…, fields=3 field(s)).
PyObject* schema_repr(PyObject* self) {
  return guarded([&] {
    const Schema& v = value_of<Schema>(self);
    return py_str("Schema(name=" + tarvel::quoted(v.name) + ", fields=" +
                  std::to_string(v.fields.size()) + " field(s))");
  });
}

PyObject* schema_compare(PyObject* self, PyObject* other, int op) {
  return guarded([&] { return compare_values<Schema>(self, other, op); });
}

// Returns the library's hex fingerprint as a str.
PyObject* schema_hash_hex(PyObject* self, PyObject*) {
  return guarded([&] { return py_str(value_of<Schema>(self).hash_hex()); });
}

// Builds a new list of new FieldSpec objects on each read, so changing the list does not change
// the schema. When an item fails, PyRef drops the partly filled list, whose unset slots are null,
// and the item's error stays pending.
PyObject* fields_of(const Schema& v) {
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(v.fields.size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < v.fields.size(); ++i) {
    PyObject* item = make_field_spec(v.fields[i]);
    if (item == nullptr) return nullptr;
    // PyList_SetItem at an in-range index of a new list does not fail, so its result goes
    // unchecked.
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item);  // steals "item"
  }
  return list.release();
}

PyMethodDef schema_methods[] = {
    {"hash_hex", as_cfunction(schema_hash_hex), METH_NOARGS,
     "hash_hex($self)\n--\n\nThe FNV-1a 64 fingerprint over the field list, as the file stores "
     "it."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef schema_getset[] = {
    {"name", getter<Schema, [](const Schema& v) { return py_str(v.name); }>, nullptr,
     "The schema's name, `name@version` by convention.", nullptr},
    {"fields", getter<Schema, fields_of>, nullptr, "Its fields, in declaration order.", nullptr},
    {"layout", getter<Schema, [](const Schema& v) { return make_record_layout(v.layout); }>,
     nullptr, "How records are delimited.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot schema_slots[] = {
    {Py_tp_doc,
     const_cast<char*>("Schema(name, fields, layout)\n--\n\nWhat the records in a file look like.")},
    {Py_tp_new, as_slot(schema_new)},
    {Py_tp_dealloc, as_slot(dealloc_value<Schema>)},
    {Py_tp_repr, as_slot(schema_repr)},
    {Py_tp_richcompare, as_slot(schema_compare)},
    {Py_tp_methods, schema_methods},
    {Py_tp_getset, schema_getset},
    {0, nullptr},
};

PyType_Spec schema_spec = {
    "tarvel_binary._native.Schema", sizeof(ValueObject<Schema>), 0, Py_TPFLAGS_DEFAULT,
    schema_slots,
};

// The value of an instance of "cell"'s type, copied; the cast error for
// anything else.
template <class Value>
bool copy_instance(PyObject* obj, const TypeCell& cell, Value* out) {
  // When the check fails, the error is left set and *out is left as it was. Otherwise the value is
  // copied, so the Python object keeps its own.
  if (!type_check(obj, cell.type())) return false;
  *out = value_of<Value>(obj);
  return true;
}

}  // namespace

// Start-up makes each type from the spec named here, under the short class name.
TypeCell schema_class("Schema", &schema_spec);
TypeCell field_spec_class("FieldSpec", &field_spec_spec);
TypeCell record_layout_class("RecordLayout", &record_layout_spec);

// The value is moved into the new object. fields_of uses make_field_spec for each element of the
// list.
PyObject* make_schema(Schema value) { return new_value_object(schema_class, std::move(value)); }
PyObject* make_field_spec(FieldSpec value) {
  return new_value_object(field_spec_class, std::move(value));
}
PyObject* make_record_layout(RecordLayout value) {
  return new_value_object(record_layout_class, std::move(value));
}

// Each overload accepts only an instance of its own class and copies its held value into *out.
bool convert(PyObject* obj, FieldSpec* out) { return copy_instance(obj, field_spec_class, out); }
bool convert(PyObject* obj, RecordLayout* out) {
  return copy_instance(obj, record_layout_class, out);
}
bool convert(PyObject* obj, Schema* out) { return copy_instance(obj, schema_class, out); }

}  // namespace tarvel_py
