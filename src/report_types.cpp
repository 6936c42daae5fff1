/*
 * Defines the three read-only Python report types that wrap the library's validate, rebuild and
 * repack reports. Each type is a spec of slots. Its getset table holds getters that build one
 * fresh Python object from one report field on each read. refuse_new stops Python code from
 * constructing an instance, and dealloc_value destroys the held report. The specs go to TypeCells,
 * and the make_ functions move a report into a new instance of the cell's type, which is the only
 * way instances come to exist.
 */
#include "src/report_types.h"

#include <utility>

#include "src/panic.h"
#include "src/value_type.h"

namespace tarvel_py {

namespace {

// Each object holds the library's report as the tool returned it.
using ValidateValue = tarvel::ValidateReport;
using RebuildValue = tarvel::RebuildReport;
using RepackValue = tarvel::RepackReport;

// ValidateReport.

PyGetSetDef validate_getset[] = {
    {"problems", getter<ValidateValue, [](const ValidateValue& v) { return py_str_list(v.problems); }>,
     nullptr, "Everything wrong, empty when the file is sound.", nullptr},
    {"frames", getter<ValidateValue, [](const ValidateValue& v) { return py_u64(v.frames); }>,
     nullptr, "Closed frames checked.", nullptr},
    {"records", getter<ValidateValue, [](const ValidateValue& v) { return py_u64(v.records); }>,
     nullptr, "Records seen in frames and the tail.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// There is no richcompare or hash slot, so instances compare and hash by identity, and the getset
// table is the whole public surface.
PyType_Slot validate_slots[] = {
    {Py_tp_doc, const_cast<char*>("What `validate` found.")},
    {Py_tp_new, as_slot(refuse_new)},
    {Py_tp_dealloc, as_slot(dealloc_value<ValidateValue>)},
    {Py_tp_getset, validate_getset},
    {0, nullptr},
};

// The basic size covers the object header plus the report held inline. Itemsize is 0, and the
// default flags lack Py_TPFLAGS_BASETYPE, so the type cannot be subclassed.
PyType_Spec validate_spec = {
    "tarvel_binary._native.ValidateReport", sizeof(ValueObject<ValidateValue>), 0,
    Py_TPFLAGS_DEFAULT, validate_slots,
};

// RebuildReport.

PyGetSetDef rebuild_getset[] = {
    {"differences",
     getter<RebuildValue, [](const RebuildValue& v) { return py_str_list(v.differences); }>,
     nullptr, "Header values that disagreed with the data.", nullptr},
    {"fixed", getter<RebuildValue, [](const RebuildValue& v) { return PyBool_FromLong(v.fixed); }>,
     nullptr, "Whether the zone was rewritten.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot rebuild_slots[] = {
    {Py_tp_doc, const_cast<char*>("What `rebuild_headers` found and did.")},
    {Py_tp_new, as_slot(refuse_new)},
    {Py_tp_dealloc, as_slot(dealloc_value<RebuildValue>)},
    {Py_tp_getset, rebuild_getset},
    {0, nullptr},
};

PyType_Spec rebuild_spec = {
    "tarvel_binary._native.RebuildReport", sizeof(ValueObject<RebuildValue>), 0,
    Py_TPFLAGS_DEFAULT, rebuild_slots,
};

// RepackReport.

PyGetSetDef repack_getset[] = {
    {"bytes_before", getter<RepackValue, [](const RepackValue& v) { return py_u64(v.bytes_before); }>,
     nullptr, "File size before, bytes.", nullptr},
    {"bytes_after", getter<RepackValue, [](const RepackValue& v) { return py_u64(v.bytes_after); }>,
     nullptr, "File size after, bytes.", nullptr},
    {"frames", getter<RepackValue, [](const RepackValue& v) { return py_u64(v.frames); }>, nullptr,
     "Frames re-encoded.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot repack_slots[] = {
    {Py_tp_doc, const_cast<char*>("What `repack` measured.")},
    {Py_tp_new, as_slot(refuse_new)},
    {Py_tp_dealloc, as_slot(dealloc_value<RepackValue>)},
    {Py_tp_getset, repack_getset},
    {0, nullptr},
};

PyType_Spec repack_spec = {
    "tarvel_binary._native.RepackReport", sizeof(ValueObject<RepackValue>), 0,
    Py_TPFLAGS_DEFAULT, repack_slots,
};


}  // namespace

// Each cell's type is made from its spec at start-up, so the make_ functions below rely on
// start-up having run.
TypeCell validate_report_class("ValidateReport", &validate_spec);
TypeCell rebuild_report_class("RebuildReport", &rebuild_spec);
TypeCell repack_report_class("RepackReport", &repack_spec);

// The report is moved into the new object rather than copied again. The result is null, with the
// allocator's error set, when allocation fails.
PyObject* make_validate_report(tarvel::ValidateReport report) {
  return new_value_object(validate_report_class, std::move(report));
}

PyObject* make_rebuild_report(tarvel::RebuildReport report) {
  return new_value_object(rebuild_report_class, std::move(report));
}

PyObject* make_repack_report(tarvel::RepackReport report) {
  return new_value_object(repack_report_class, std::move(report));
}

}  // namespace tarvel_py
