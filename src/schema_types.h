// Schema, FieldSpec and RecordLayout: the library's schema values as
// immutable Python values, compared by value and unhashable.
#ifndef TARVEL_SRC_SCHEMA_TYPES_H_
#define TARVEL_SRC_SCHEMA_TYPES_H_

#include "container/schema.h"
#include "src/classes.h"
#include "src/python.h"

namespace tarvel_py {

// The types (made at start-up, see src/classes.h).
extern TypeCell schema_class;
extern TypeCell field_spec_class;
extern TypeCell record_layout_class;

// New objects holding copies of library values.
PyObject* make_schema(tarvel::Schema value);
PyObject* make_field_spec(tarvel::FieldSpec value);
PyObject* make_record_layout(tarvel::RecordLayout value);

}  // namespace tarvel_py

#endif  // TARVEL_SRC_SCHEMA_TYPES_H_
